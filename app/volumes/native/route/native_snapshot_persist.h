#pragma once

// The `persist` operation of native sessions: every phase is written to the
// session's record, and a session this process opens has a lifecycle owner
// running before its progress is recorded, until the record says it closed
// with nothing left to finalize. The owners live in the manager's lifecycle
// tables, all main-actor state; the blocking work (the owner's start, the
// running check, the record's write and every release) runs off it.

#include <QCoro/QCoroTask>

#include <string>

#include "app/volumes/native/native_lifecycle_owner_spawn.h"
#include "app/volumes/native/route/native_session_hooks.h"

namespace tessarine {

// Starts the owner (unless the session was rebuilt from a record, owners are
// off, or the phase is closed; its error fails the call before anything is
// written), writes the record, and once the session is closed without a
// retired registration lets go of its owner and of a recovery lock.
QCoro::Task<> persistNativeSnapshot(NativeSessionContext context, NativeSessionSnapshot snapshot);

// The body of VolumeManager::ensureNativeLifecycleOwner: nothing unless the
// session is required; nothing while its owner runs; else one start of
// `executable`, shared by every caller that comes meanwhile and handed the
// owner that stopped. Throws the start's error; the table then keeps what
// it had. An owner started for a session closed meanwhile is let go.
QCoro::Task<> ensureNativeLifecycleOwner(VolumeManager& manager, Uuid requestID, std::string recordPath,
                                         std::string executable = kNativeLifecycleOwnerExecutable);

}  // namespace tessarine
