// How a local mount ends when its route succeeded: the volume is recorded,
// storage protection activates its lease (a mount it cannot verify is ejected
// again), the container is noted among the recent documents and the volume
// revealed when asked.

#include "app/runtime/mount_texts.h"
#include "app/volumes/local_mount_support.h"
#include "app/volumes/volume_manager.h"
#include "app/volumes/volume_texts.h"

namespace tessarine {

QCoro::Task<MountedVolume> VolumeManager::completeFileRoute(LocalMountAttempt& attempt, MountedVolume volume) {
    volume.inUseMark = attempt.writtenMark;
    // A stale entry of the same container gives way to the new one.
    if (std::erase_if(volumes_, [&](const MountedVolume& other) { return sameContainerPath(other, volume); }) > 0) {
        Q_EMIT volumesChanged();
    }
    appendVolume(volume);

    if (attempt.lease) {
        attempt.step = LocalMountStep::activation;
        storeGuardLease(volume, *attempt.lease);
        bool activated = false;
        try {
            co_await system_.protection->guardActivate(*attempt.lease, volume.mountPoint);
            activated = true;
        } catch (...) {
        }
        if (!activated) {
            bool ejected = false;
            try {
                co_await eject(volume, false);
                ejected = true;
            } catch (...) {
            }
            // The storage stays mounted and protected; the caller still hears why.
            if (!ejected) {
                appendLog(
                    "guard verification failed; normal eject also failed, retaining mounted storage and its guard "
                    "lease");
            }
            throw MountError::cannotOpen(attempt.displayName,
                                         std::string(localizedVolumeText(kProtectionUnverifiedText)));
        }
    }
    co_return completeLocalMount(attempt, std::move(volume));
}

MountedVolume VolumeManager::completeLocalMount(LocalMountAttempt& attempt, MountedVolume volume) {
    if (system_.records) system_.records->noteRecent(StorageURL::fileURL(volume.containerPath));
    reloadRecentContainers();
    const bool reveal = attempt.request.reveal.value_or(revealAfterMountPreference(defaults()));
    if (reveal) system_.user->reveal(StorageURL::fileURL(volume.mountPoint));
    attempt.finished = true;
    if (attempt.reserved) finishMountAttempt(attempt.containerPath);
    attempt.storageOperation.reset();
    wipeSecret(attempt.request.password);
    return volume;
}

}  // namespace tessarine
