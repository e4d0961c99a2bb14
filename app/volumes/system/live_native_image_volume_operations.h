#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/volumes/native/native_image_volumes.h"

namespace tessarine {

class VolumeManager;

// The inner mounts of a session of the volume manager: its mount host's
// volume mounts, its activity log and native route's
// checkpoint, this user's mount root (as it was when the operations were
// made), the volume audit and the live checks. The manager must outlive the
// operations.
class LiveNativeImageVolumeOperations final : public NativeImageVolumeOperations {
public:
    explicit LiveNativeImageVolumeOperations(VolumeManager& manager);

    Task<void> mountVolume(DiskVolumeMountRequest request) override;
    void log(std::string line) override;
    Task<void> checkpoint(std::string stage, Uuid requestID) override;
    Task<std::string> audit(StorageURL mountURL, std::string node, bool readOnly) override;
    void checkMountPoint(StorageURL mountPoint, StorageURL serviceDirectory) override;
    StorageURL verifyMount(DiskFacts info, std::string node, TVCNativeDiskInventory::FileSystem before, bool readOnly,
                           std::optional<StorageURL> requested, std::string mountRoot) override;

private:
    VolumeManager& manager_;
};

}  // namespace tessarine
