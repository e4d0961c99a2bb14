// An interim eject, so that the local mount road runs whole until the eject
// layer is merged (it replaces this file).

#include "app/volumes/local_mount_support.h"
#include "app/volumes/volume_manager.h"

namespace tessarine {

QCoro::Task<> VolumeManager::eject(MountedVolume volume, bool) {
    std::string failure;
    try {
        co_await system_.unmountAndEject(StorageURL::fileURL(volume.mountPoint));
    } catch (const std::exception& error) {
        failure = describeError(error);
    }
    if (!failure.empty()) {
        appendLog("eject failed: " + failure);
        throw MountError::ejectFailed(volume.name, failure);
    }
    appendLog("ejected " + volume.mountPoint);
    removeVolume(volume.id);
    if (!volume.attachedDisk) co_await system_.removeEmptyDirectory(volume.mountPoint);
    co_await clearInUseMark(volume.containerPath, volume.readOnly, volume.inUseMark);
    if (auto held = storageGuardLeases_.find(volume.id); held != storageGuardLeases_.end()) {
        const StorageGuardMountLease lease = held->second;
        storageGuardLeases_.erase(held);
        try {
            co_await system_.guardRelease(lease);
        } catch (...) {
        }
    }
}

}  // namespace tessarine
