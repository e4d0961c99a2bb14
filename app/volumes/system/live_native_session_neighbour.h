#pragma once

// The manager's native sessions neighbour over the live operations: it
// opens, recovers and owns sessions through them.

#include <memory>
#include <string>

#include "app/volumes/native/native_lifecycle_owner_spawn.h"
#include "app/volumes/native/route/native_session_hooks.h"
#include "app/volumes/native_session_neighbour.h"

namespace tessarine {

// The native open and the launch recovery over the live operations, the
// session store's record location and the lifecycle owner start of
// `executable`; the close stays the manager's own.
class LiveNativeSessionNeighbour final : public NativeSessionNeighbour {
public:
    explicit LiveNativeSessionNeighbour(std::string executable = kNativeLifecycleOwnerExecutable);

    Task<std::optional<MountedVolume>> openNativeSession(VolumeManager& manager, LocalMountAttempt& attempt) override;
    Task<void> performNativeClose(VolumeManager& manager, bool force, MountedVolume volume, Uuid sessionID) override;
    std::string nativeSessionRecordPath(Uuid sessionID) override;
    Task<void> ensureNativeLifecycleOwner(VolumeManager& manager, Uuid sessionID, std::string recordPath) override;
    Task<std::vector<VolumeEjectFailure>> recoverNativeSessions(VolumeManager& manager) override;

private:
    std::shared_ptr<NativeSessionOperations> operations_;
    std::string executable_;
};

}  // namespace tessarine
