// The native half of eject: closing a native volume's session through its
// close coordinator, and the bookkeeping of native mounts the eject reads.

#include <QPointer>

#include <algorithm>
#include <cerrno>

#include "app/volumes/volume_manager.h"
#include "base/errors/platform_error.h"

namespace tessarine {

MountedVolume VolumeManager::recordNativeVolume(std::shared_ptr<NativeSession> session, std::string containerPath,
                                                std::string baseName, std::optional<StorageGuardMountLease> lease) {
    const NativeSession::Snapshot& snapshot = session->snapshot();
    MountedVolume volume;
    volume.id = snapshot.requestID;
    volume.name = std::move(baseName);
    volume.containerPath = std::move(containerPath);
    if (!snapshot.volumes.empty()) {
        volume.mountPoint = snapshot.volumes.front().mountURL.path();
    } else if (snapshot.serviceURL) {
        volume.mountPoint = snapshot.serviceURL->path();
    }
    if (snapshot.image) volume.attachedDisk = snapshot.image->device;
    volume.readOnly = snapshot.registration ? snapshot.registration->readOnly : true;
    volume.nativeSessionID = snapshot.requestID;
    volume.nativeVolumes = snapshot.volumes;

    native_.sessions[volume.id] = std::move(session);
    if (lease) storeGuardLease(volume, std::move(*lease));
    auto same =
        std::find_if(volumes_.begin(), volumes_.end(), [&](const MountedVolume& v) { return v.id == volume.id; });
    if (same != volumes_.end()) {
        *same = volume;
        volumes_.erase(
            std::remove_if(std::next(same), volumes_.end(), [&](const MountedVolume& v) { return v.id == volume.id; }),
            volumes_.end());
    } else {
        volumes_.push_back(volume);
    }
    Q_EMIT volumesChanged();
    return volume;
}

QCoro::Task<> VolumeManager::closeNativeSession(MountedVolume volume, bool force) {
    if (!volume.nativeSessionID) throw PlatformError::posix(ESTALE);
    const Uuid sessionID = *volume.nativeSessionID;

    std::shared_ptr<NativeTVCCloseCoordinator>& slot = native_.closeTasks[sessionID];
    if (!slot) slot = std::make_shared<NativeTVCCloseCoordinator>();
    const std::shared_ptr<NativeTVCCloseCoordinator> coordinator = slot;
    native_.closing.insert(sessionID);

    QPointer<VolumeManager> weak(this);
    auto operation = [weak, volume, sessionID](bool forced) -> QCoro::Task<> {
        if (!weak) throw PlatformError::posix(ESTALE);
        QCoro::Task<> closing = weak->performNativeClose(forced, volume, sessionID);
        co_await std::move(closing);
    };
    std::exception_ptr failure;
    try {
        QCoro::Task<> running = coordinator->run(force, std::move(operation));
        co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    dropFinishedNativeCloseTask(coordinator, sessionID);
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<bool> VolumeManager::closeNativeSessionQuietly(MountedVolume volume) {
    try {
        QCoro::Task<> closing = closeNativeSession(std::move(volume), false);
        co_await std::move(closing);
    } catch (...) {
        co_return true;
    }
    co_return false;
}

void VolumeManager::dropFinishedNativeCloseTask(const std::shared_ptr<NativeTVCCloseCoordinator>& coordinator,
                                                const Uuid& sessionID) {
    if (coordinator->isRunning()) return;
    auto stored = native_.closeTasks.find(sessionID);
    if (stored != native_.closeTasks.end() && stored->second != coordinator) return;
    native_.closing.erase(sessionID);
    if (stored != native_.closeTasks.end()) native_.closeTasks.erase(stored);
}

QCoro::Task<> VolumeManager::performNativeClose(bool force, MountedVolume volume, Uuid sessionID) {
    if (neighbours_.performNativeClose) {
        QCoro::Task<> closing = neighbours_.performNativeClose(*this, force, volume, sessionID);
        co_await std::move(closing);
        co_return;
    }
    // Until native mounting binds its own close: tear the held session down
    // and forget the volume once that succeeded.
    auto held = native_.sessions.find(sessionID);
    if (held == native_.sessions.end() || !held->second) throw PlatformError::posix(ESTALE);
    const std::shared_ptr<NativeSession> session = held->second;
    std::exception_ptr failure;
    try {
        QCoro::Task<> closing = session->close(force);
        co_await std::move(closing);
    } catch (...) {
        failure = std::current_exception();
    }
    localSourceClaims_.erase(volume.containerPath);
    native_.mountBaseNames.erase(volume.containerPath);
    if (failure) std::rethrow_exception(failure);
    if (volume.inUseMark) {
        QCoro::Task<> clearing = clearInUseMark(volume.containerPath, false, volume.inUseMark);
        co_await std::move(clearing);
    }
    removeVolume(volume);
    if (auto now = native_.sessions.find(sessionID); now != native_.sessions.end() && now->second == session) {
        native_.sessions.erase(now);
    }
}

}  // namespace tessarine
