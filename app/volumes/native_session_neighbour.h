#pragma once

#include <QCoro/QCoroTask>

#include <optional>
#include <string>
#include <vector>

#include "app/volumes/volume_types.h"

namespace tessarine {

struct LocalMountAttempt;
class VolumeManager;

// The native route's sessions as the volume manager reaches them: the open
// of a local mount, the close, a session's record and lifecycle owner, and
// the recovery at launch.
class NativeSessionNeighbour {
public:
    template <class T>
    using Task = QCoro::Task<T>;

    virtual ~NativeSessionNeighbour() = default;

    // The native route of a local mount: the mounted volume (already in
    // `volumes`, its lease in the lease table), or none when the native route
    // is not available for this container.
    virtual Task<std::optional<MountedVolume>> openNativeSession(VolumeManager& manager,
                                                                 LocalMountAttempt& attempt) = 0;
    // Native mounting's close of one session (force, volume, session id),
    // or the manager's own close of the session it holds.
    virtual Task<void> performNativeClose(VolumeManager& manager, bool force, MountedVolume volume, Uuid sessionID) = 0;
    // Native mounting's record location of a session and the start of its
    // lifecycle owner (session id, record path); the location is blocking.
    virtual std::string nativeSessionRecordPath(Uuid sessionID) = 0;
    virtual Task<void> ensureNativeLifecycleOwner(VolumeManager& manager, Uuid sessionID, std::string recordPath) = 0;
    // The launch-time recovery of native sessions: it sets the inventory flag
    // and the claimed source paths and answers the sessions it could not close.
    virtual Task<std::vector<VolumeEjectFailure>> recoverNativeSessions(VolumeManager& manager) = 0;
};

// A manager without the native route: never available, the manager's own
// close, no record location (ENOTSUP), no owner, and a recovery that
// recovers nothing and trusts the inventory.
class NoNativeSessions : public NativeSessionNeighbour {
public:
    Task<std::optional<MountedVolume>> openNativeSession(VolumeManager& manager, LocalMountAttempt& attempt) override;
    Task<void> performNativeClose(VolumeManager& manager, bool force, MountedVolume volume, Uuid sessionID) override;
    std::string nativeSessionRecordPath(Uuid sessionID) override;
    Task<void> ensureNativeLifecycleOwner(VolumeManager& manager, Uuid sessionID, std::string recordPath) override;
    Task<std::vector<VolumeEjectFailure>> recoverNativeSessions(VolumeManager& manager) override;
};

}  // namespace tessarine
