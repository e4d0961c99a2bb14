/*
 * Supplies what an eject by path needs, each step forwarded to the manager's services or to a free
 * function. Presence checks, waits and the service detach come back as tasks; record reads,
 * identity checks and the unmount run directly on the calling thread. One mount root, read at
 * construction, serves all steps that need it.
 */
#include "app/volumes/system/live_native_mount_retirement.h"

#include <unistd.h>

#include <utility>

#include "app/volumes/native/native_image_checks.h"
#include "app/volumes/system/fs_client.h"
#include "app/volumes/system/live_native_teardown.h"
#include "app/volumes/system/native_dependent_storages.h"
#include "app/volumes/volume_manager.h"
#include "platform/disks/block_service_mount.h"
#include "registry/reference_date.h"

namespace tessarine {

// Reading the root once makes mountRoot(), the search for an attached volume and the unmount agree
// on it throughout one eject.
LiveNativeMountRetirement::LiveNativeMountRetirement(VolumeManager& manager)
    : manager_(manager), mountRoot_(liveMountRoot()) {}

QCoro::Task<bool> LiveNativeMountRetirement::volumePresent(NativeTVCVolume volume) {
    return manager_.system().native->nativeVolumePresent(std::move(volume));
}

QCoro::Task<void> LiveNativeMountRetirement::sleep(std::chrono::nanoseconds duration) {
    return manager_.system().wait->sleep(duration);
}

// The steady clock does not jump when the wall clock is set, so a deadline computed from it holds.
// Only differences between two readings have a meaning.
std::chrono::nanoseconds LiveNativeMountRetirement::now() {
    return std::chrono::nanoseconds(std::chrono::steady_clock::now().time_since_epoch());
}

std::string LiveNativeMountRetirement::mountRoot() const { return mountRoot_; }

std::optional<NativeTVCServiceMount> LiveNativeMountRetirement::findServiceMount(RawServiceMountQuery query) {
    return findRawServiceMount(query);
}

void LiveNativeMountRetirement::ensureNoDependentStorages(NativeSessionSnapshot record, StorageURL recordURL,
                                                          StorageURL mountURL) {
    ensureNoDependentNativeStorages(record, recordURL, mountURL);
}

QCoro::Task<void> LiveNativeMountRetirement::detachServiceAttachment(Uuid attachment) {
    return manager_.system().protection->guardDetachNativeImage(attachment);
}

std::optional<NativeInnerVolumePath> LiveNativeMountRetirement::findServiceAttachedVolume(std::string path) {
    return findNativeServiceAttachedVolume(path, mountRoot_);
}

StorageURL LiveNativeMountRetirement::recordURL(Uuid requestID) { return nativeSessionRecordURL(requestID); }

NativeSessionSnapshot LiveNativeMountRetirement::readRecord(StorageURL recordURL, Uuid requestID) {
    return readNativeSessionRecord(recordURL, requestID);
}

// Checked against the present moment and the real user ID, not the effective one; the two differ
// in a process that runs with another user's rights.
void LiveNativeMountRetirement::checkRegistration(SectorProbeRegistration registration) {
    registration.validate(ReferenceDate::now(), uint32_t(::getuid()), false);
}

void LiveNativeMountRetirement::checkImageIdentity(NativeTVCImage image) { checkNativeImageIdentity(image); }

uint64_t LiveNativeMountRetirement::registryEntryID(std::string device) {
    return TVCBlockServiceMount::registryEntryID(device);
}

// The stored root is put into the mounters before the call, so the unmount works with the same
// root as the lookups before it.
void LiveNativeMountRetirement::unmount(std::string device, uint64_t registryEntryID, double seconds) {
    TVCBlockServiceMount::Mounters mounters;
    mounters.mountRoot = mountRoot_;
    TVCBlockServiceMount::unmount(device, registryEntryID, seconds, {}, mounters);
}

}  // namespace tessarine
