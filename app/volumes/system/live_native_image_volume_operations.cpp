/*
 * Forwards the steps of mounting an image's inner volumes to the manager's mount host and log, and
 * to free functions for the audit and the mount checks. The only state set up here is the mount
 * root, read once at construction.
 */
#include "app/volumes/system/live_native_image_volume_operations.h"

#include <utility>

#include "app/volumes/system/fs_client.h"
#include "app/volumes/system/native_checkpoint_report.h"
#include "app/volumes/system/native_volume_audit.h"
#include "app/volumes/volume_manager.h"

namespace tessarine {

LiveNativeImageVolumeOperations::LiveNativeImageVolumeOperations(VolumeManager& manager) : manager_(manager) {
    // Assigned in the body because mountRoot is inherited, and a member initializer list cannot
    // name a base class's member.
    mountRoot = liveMountRoot();
}

QCoro::Task<void> LiveNativeImageVolumeOperations::mountVolume(DiskVolumeMountRequest request) {
    return manager_.system().host->mountDiskVolume(std::move(request));
}

void LiveNativeImageVolumeOperations::log(std::string line) { manager_.appendLog(line); }

QCoro::Task<void> LiveNativeImageVolumeOperations::checkpoint(std::string stage, Uuid requestID) {
    return reportNativeCheckpoint(manager_, std::move(stage), requestID);
}

QCoro::Task<std::string> LiveNativeImageVolumeOperations::audit(StorageURL mountURL, std::string node, bool readOnly) {
    return auditNativeVolume(mountURL.path(), std::move(node), readOnly);
}

void LiveNativeImageVolumeOperations::checkMountPoint(StorageURL mountPoint, StorageURL serviceDirectory) {
    checkNativeMountPoint(mountPoint, serviceDirectory);
}

// The mountRoot parameter hides the inherited member of the same name, so the check uses the root
// the caller passes, not the one stored at construction.
StorageURL LiveNativeImageVolumeOperations::verifyMount(DiskFacts info, std::string node,
                                                        TVCNativeDiskInventory::FileSystem before, bool readOnly,
                                                        std::optional<StorageURL> requested, std::string mountRoot) {
    return verifyNativeVolumeMount(info, node, before, readOnly, requested, mountRoot);
}

}  // namespace tessarine
