/*
 * Stands in where the native route is absent: opening yields no volume, closing goes back to the
 * manager, and recovery reports no failed sessions.
 */
#include "app/volumes/native_session_neighbour.h"

#include <cerrno>

#include "app/volumes/volume_manager.h"
#include "base/errors/platform_error.h"

namespace tessarine {

QCoro::Task<std::optional<MountedVolume>> NoNativeSessions::openNativeSession(VolumeManager&, LocalMountAttempt&) {
    co_return std::nullopt;
}

QCoro::Task<void> NoNativeSessions::performNativeClose(VolumeManager& manager, bool force, MountedVolume volume,
                                                       Uuid sessionID) {
    // Hands back the manager's own task without a coroutine frame here, so the volume is moved
    // straight on to it.
    return manager.closeHeldNativeSession(force, std::move(volume), sessionID);
}

std::string NoNativeSessions::nativeSessionRecordPath(Uuid) { throw PlatformError::posix(ENOTSUP); }

QCoro::Task<void> NoNativeSessions::ensureNativeLifecycleOwner(VolumeManager&, Uuid, std::string) { co_return; }

QCoro::Task<std::vector<VolumeEjectFailure>> NoNativeSessions::recoverNativeSessions(VolumeManager&) { co_return {}; }

}  // namespace tessarine
