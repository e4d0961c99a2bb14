#pragma once

// The application's native session operations: every hook of a session runs
// the native route's step over the manager's live system (its tools, mount
// host, protection service, sleep and optional checkpoint) and the session's
// own cells, and the manager's native neighbours open, recover and own
// sessions through them.

#include <string>

#include "app/volumes/native/native_lifecycle_owner_spawn.h"
#include "app/volumes/native/route/native_session_hooks.h"

namespace tessarine {

struct VolumeManagerNeighbours;

NativeSessionOperations liveNativeSessionOperations();

// Binds the native open, the launch recovery, the session record location
// and the lifecycle owner start (of `executable`) over the live operations.
// The close stays the manager's own.
void bindLiveNativeNeighbours(VolumeManagerNeighbours& neighbours,
                              std::string executable = kNativeLifecycleOwnerExecutable);

}  // namespace tessarine
