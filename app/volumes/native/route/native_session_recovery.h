#pragma once

// Launch-time recovery of the native sessions an earlier process left: every
// session record is read, the records of finished sessions are deleted, and
// every other session is rebuilt from its record as a retiring session with
// the application's session operations and closed. No password, key or
// unlocked context is ever asked for or restored: such a session can only be
// closed. A session that will not close stays listed as a mounted volume the
// user can eject later.
//
// It publishes through the manager whether the inventory of records can be
// trusted (`nativeRecoveryInventoryValid`), which sources still belong to a
// record (`nativeRecoverySourcePaths`) and the lifecycle locks it holds for
// sessions under retirement (`nativeRecoveryLocks`). A record the store
// refuses to read untrusts the inventory for this run and is moved aside
// (native_session_recovery_unreadable.h), so that the next launch trusts it.
//
// Runs on the main actor; every file-system step is awaited blocking work.

#include <QCoro/QCoroTask>

#include <memory>
#include <vector>

#include "app/volumes/native/route/native_session_hooks.h"
#include "app/volumes/volume_types.h"

namespace tessarine {

class VolumeManager;

// The body of the manager's neighbour `recoverNativeSessions`: never throws;
// answers the sessions that could not be retired.
QCoro::Task<std::vector<VolumeEjectFailure>> recoverNativeSessions(VolumeManager& manager,
                                                                   std::shared_ptr<NativeSessionOperations> operations);

inline constexpr const char* kNativeRecoveryRetiredLine =
    "retired native TVC chain from previous process; no password/context restored";
inline constexpr const char* kNativeRecoveryFinalizationPendingLine =
    "closed native TVC retains its journal for non-secret finalization retry";
inline constexpr const char* kNativeRecoveryReaderRefusalLine =
    "reader recovery refused an unverified or writable prior session; close it with the full edition";
inline constexpr const char* kNativeRecoveryUnvalidatedLine = "native TVC locked journal could not be validated";

}  // namespace tessarine
