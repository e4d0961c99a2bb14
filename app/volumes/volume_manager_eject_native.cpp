// The native half of eject: closing a native volume's session through its
// close coordinator, and the bookkeeping of native mounts the eject reads.

#include <QPointer>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "app/volumes/volume_manager.h"
#include "base/errors/platform_error.h"
#include "sector/tvc_sector_geometry.h"

namespace tessarine {
namespace {

// The registration's geometry, none when it is not geometry JSON: the open
// goes on without it.
std::optional<TVCSectorGeometry> decodedGeometry(const std::vector<uint8_t>& data) {
    // Bytes that are no JSON and JSON that does not fit the type both end here as no value.
    try {
        return nlohmann::json::parse(data.begin(), data.end()).get<TVCSectorGeometry>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// Builds the list entry from the session's snapshot and stores session, lease and entry. The
// volume's id, its nativeSessionID and the key in native_.sessions are all the request identifier;
// sourceDevice and closeHeldNativeSession rely on that to find one from the other.
MountedVolume VolumeManager::recordNativeVolume(std::shared_ptr<NativeSession> session, std::string containerPath,
                                                std::string baseName, std::optional<StorageGuardMountLease> lease) {
    const NativeSession::Snapshot& snapshot = session->snapshot();
    MountedVolume volume;
    volume.id = snapshot.requestID;
    volume.name = std::move(baseName);
    volume.containerPath = std::move(containerPath);
    // The first inner volume gives the mount point, then the service URL. With neither, it stays
    // empty.
    if (!snapshot.volumes.empty()) {
        volume.mountPoint = snapshot.volumes.front().mountURL.path();
    } else if (snapshot.serviceURL) {
        volume.mountPoint = snapshot.serviceURL->path();
    }
    if (snapshot.image) volume.attachedDisk = snapshot.image->device;
    // Without a registration it is not known whether writing is allowed, so the volume is listed
    // as read-only.
    volume.readOnly = snapshot.registration ? snapshot.registration->readOnly : true;
    volume.nativeSessionID = snapshot.requestID;
    volume.nativeVolumes = snapshot.volumes;
    if (const auto& registration = snapshot.registration) {
        volume.inUseMark = registration->ownedBusyMark;
        volume.nativePasswordIdentifier = registration->identifier;
        volume.nativeGeometry = decodedGeometry(registration->geometry);
    }

    // Session and lease are stored before the signal, so a receiver that looks them up for the new
    // entry finds them.
    native_.sessions[volume.id] = std::move(session);
    if (lease) storeGuardLease(volume, std::move(*lease));
    // Recorded again: the volume moves to the end of the list.
    if (std::erase_if(volumes_, [&](const MountedVolume& v) { return v.id == volume.id; }) > 0) {
        Q_EMIT volumesChanged();
    }
    volumes_.push_back(volume);
    Q_EMIT volumesChanged();
    return volume;
}

// Closes for the same session share one coordinator, kept in closeTasks, and the session counts as
// closing until dropFinishedNativeCloseTask clears it. An error from the close reaches the caller
// only after that bookkeeping.
QCoro::Task<> VolumeManager::closeNativeSession(MountedVolume volume, bool force) {
    if (!volume.nativeSessionID) throw PlatformError::posix(ESTALE);
    const Uuid sessionID = *volume.nativeSessionID;

    std::shared_ptr<NativeTVCCloseCoordinator>& slot = native_.closeTasks[sessionID];
    if (!slot) slot = std::make_shared<NativeTVCCloseCoordinator>();
    // Own share of the coordinator: the map entry behind the reference can be erased by another
    // caller during the wait.
    const std::shared_ptr<NativeTVCCloseCoordinator> coordinator = slot;
    native_.closing.insert(sessionID);

    // Becomes null when the manager is destroyed, so an operation started after that fails with
    // ESTALE instead of using a dead object.
    QPointer<VolumeManager> weak(this);
    auto operation = [weak, volume, sessionID](bool forced) -> QCoro::Task<> {
        if (!weak) throw PlatformError::posix(ESTALE);
        QCoro::Task<> closing = weak->neighbours_.nativeSessions->performNativeClose(*weak, forced, volume, sessionID);
        co_await std::move(closing);
    };
    std::exception_ptr failure;
    try {
        QCoro::Task<> running = coordinator->run(force, std::move(operation));
        co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached on success and on failure, which is why the exception was stored. Otherwise a failed
    // close would leave the session marked as closing.
    dropFinishedNativeCloseTask(coordinator, sessionID);
    if (failure) std::rethrow_exception(failure);
}

// Returns true when the close failed and false when it went through. It never forces and lets no
// error out.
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
    // Another caller is still using the coordinator; the entry and the mark stay until a later
    // call finds it idle.
    if (coordinator->isRunning()) return;
    auto stored = native_.closeTasks.find(sessionID);
    // A different coordinator under this identifier belongs to a newer close, whose mark must not
    // be removed.
    if (stored != native_.closeTasks.end() && stored->second != coordinator) return;
    native_.closing.erase(sessionID);
    if (stored != native_.closeTasks.end()) native_.closeTasks.erase(stored);
}

// Order matters: dependents are checked, the session closed, the mark cleared, the lease released,
// and only then are the entries dropped. An exception at any step leaves the later ones undone and
// the volume still listed.
QCoro::Task<> VolumeManager::closeHeldNativeSession(bool force, MountedVolume volume, Uuid sessionID) {
    auto held = native_.sessions.find(sessionID);
    if (held == native_.sessions.end() || !held->second) {
        const bool listed =
            std::any_of(volumes_.begin(), volumes_.end(), [&](const MountedVolume& v) { return v.id == sessionID; });
        // A listed volume without a session is an inconsistent state and is reported. If it is not
        // listed either, an earlier close has finished and there is nothing left to do.
        if (listed) throw PlatformError::posix(ESTALE);
        co_return;
    }
    // Keeps the session alive across the waits even if its map entry goes meanwhile.
    const std::shared_ptr<NativeSession> session = held->second;
    QCoro::Task<> guarding = ensureNoDependentStorages(volume);
    co_await std::move(guarding);
    // Read before the close moves the registration out.
    std::optional<std::string> mark;
    if (const auto& registration = session->snapshot().registration) mark = registration->ownedBusyMark;

    QCoro::Task<> closing = session->close(force);
    co_await std::move(closing);
    if (mark) {
        QCoro::Task<> clearing = clearInUseMark(volume.containerPath, false, mark);
        co_await std::move(clearing);
    }
    // A failed release keeps the volume listed with its lease: the next
    // eject finds the session closed and only tries the release again.
    if (auto lease = storageGuardLeases_.find(volume.key()); lease != storageGuardLeases_.end()) {
        QCoro::Task<> releasing = system_.protection->guardRelease(lease->second);
        co_await std::move(releasing);
        // Erased by key, not through the iterator, since the map may have changed during the wait.
        storageGuardLeases_.erase(volume.key());
    }
    native_.sessions.erase(sessionID);
    if (std::erase_if(volumes_, [&](const MountedVolume& v) { return v.id == sessionID; }) > 0) {
        Q_EMIT volumesChanged();
    }
    // sourceDevice asks the claims first, so one left behind would keep tying this path to its old
    // device.
    localSourceClaims_.erase(volume.containerPath);
    native_.mountBaseNames.erase(volume.containerPath);
    appendLog("closed native TVC " + volume.name + "; image/service/context/source retired");
}

}  // namespace tessarine
