/*
 * Connects the manager's session calls to the native route's free functions. Open and recovery
 * receive the same operations object, while close goes back to the manager and the record path
 * comes from the session store.
 */
#include "app/volumes/system/live_native_session_neighbour.h"

#include <utility>

#include "app/volumes/native/native_session_store.h"
#include "app/volumes/native/route/native_session_open.h"
#include "app/volumes/native/route/native_session_recovery.h"
#include "app/volumes/native/route/native_snapshot_persist.h"
#include "app/volumes/system/live_native_session_operations.h"
#include "app/volumes/volume_manager.h"

namespace tessarine {

// The operations are created once and held by shared ownership, so a running open or recovery can
// keep its own reference to them.
LiveNativeSessionNeighbour::LiveNativeSessionNeighbour(std::string executable)
    : operations_(std::make_shared<LiveNativeSessionOperations>()), executable_(std::move(executable)) {}

QCoro::Task<std::optional<MountedVolume>> LiveNativeSessionNeighbour::openNativeSession(VolumeManager& manager,
                                                                                        LocalMountAttempt& attempt) {
    // The namespace is spelled out because the plain name would find this member instead of the
    // free function.
    return tessarine::openNativeSession(manager, attempt, operations_);
}

QCoro::Task<void> LiveNativeSessionNeighbour::performNativeClose(VolumeManager& manager, bool force,
                                                                 MountedVolume volume, Uuid sessionID) {
    return manager.closeHeldNativeSession(force, std::move(volume), sessionID);
}

std::string LiveNativeSessionNeighbour::nativeSessionRecordPath(Uuid sessionID) {
    return nativeSessionRecordURL(sessionID).path();
}

QCoro::Task<void> LiveNativeSessionNeighbour::ensureNativeLifecycleOwner(VolumeManager& manager, Uuid sessionID,
                                                                         std::string recordPath) {
    // The executable chosen at construction is passed on each call, so one neighbour starts the
    // same owner program for all its sessions.
    return tessarine::ensureNativeLifecycleOwner(manager, sessionID, std::move(recordPath), executable_);
}

QCoro::Task<std::vector<VolumeEjectFailure>> LiveNativeSessionNeighbour::recoverNativeSessions(VolumeManager& manager) {
    return tessarine::recoverNativeSessions(manager, operations_);
}

}  // namespace tessarine
