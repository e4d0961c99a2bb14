#pragma once

// The application's side of a native session's lifecycle owner: the lock it
// holds for the session and the start of the owner process, which answers
// "READY" before the session's record is written. Everything here blocks
// (up to five seconds for the owner's answer) except the launch, which moves
// the start off the main actor.

#include <QCoro/QCoroTask>

#include <memory>
#include <string>

#include "app/volumes/native/helper_records.h"
#include "base/values/uuid.h"
#include "engine/interface/policy/storage_url.h"
#include "sector/native/native_tvc_lifecycle_lock.h"

namespace tessarine {

// The owner runs this process's own executable.
inline constexpr const char* kNativeLifecycleOwnerExecutable = "/proc/self/exe";

// The session's lifecycle lock, in the folder of its record. Throws as
// NativeTVCLifecycleLock::acquire (EDEADLK, EACCES, ESTALE, EBUSY, ...).
std::shared_ptr<NativeTVCLifecycleLock> acquireNativeLifecycleLock(const StorageURL& recordURL, const Uuid& requestID);

// Starts the owner of a session whose files are in `directory`, or keeps
// one. An existing owner that still runs is answered as it is; one that
// ended has its input closed and hands its lock to the new owner (never
// acquired again); without one the lock is acquired here, and its error
// ends the call before anything starts. The owner runs `executable` with
// "--retire-native-tvc", the request and this process's identity, its
// standard error appended to "<UUID>.owner.log" (0600). Throws ESTALE
// without an executable or an identity of this process, EIO when the log
// cannot be opened, else as NativeTVCLifecycleOwner::start. A lock acquired
// here is released on failure; a lock taken over stays held.
std::shared_ptr<NativeTVCLifecycleOwner> spawnNativeLifecycleOwner(
    const StorageURL& directory, const Uuid& requestID, std::shared_ptr<NativeTVCLifecycleOwner> existing,
    const std::string& executable = kNativeLifecycleOwnerExecutable);

// spawnNativeLifecycleOwner in the folder of the record.
std::shared_ptr<NativeTVCLifecycleOwner> startNativeLifecycleOwner(
    const StorageURL& recordURL, const Uuid& requestID, std::shared_ptr<NativeTVCLifecycleOwner> existing,
    const std::string& executable = kNativeLifecycleOwnerExecutable);

// startNativeLifecycleOwner as user-initiated blocking work.
QCoro::Task<std::shared_ptr<NativeTVCLifecycleOwner>> launchNativeLifecycleOwner(
    StorageURL recordURL, Uuid requestID, std::shared_ptr<NativeTVCLifecycleOwner> existing,
    std::string executable = kNativeLifecycleOwnerExecutable);

}  // namespace tessarine
