#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/errors/platform_error.h"
#include "engine/interface/c/engine_lock.h"
#include "engine/interface/c/tvm_tvc.h"
#include "engine/interface/errors/tvc_sector_failure.h"
#include "platform/thread/main_thread.h"

namespace tessarine::session {

// Work that may block on disk or on the engine lock never runs on the main thread.
inline void refuseMainThread() {
    if (MainThread::isCurrent()) throw PlatformError::posix(EDEADLK);
}

[[noreturn]] inline void throwErrno() { throw PlatformError::posix(errno); }

// Runs body under the engine-wide lock. Failing to take the lock is an
// internal fault: the engine is never called without it.
template <class Body>
decltype(auto) underEngineLock(Body&& body) {
    bridge::EngineLockGuard guard;
    if (!guard.held()) bridge::engineLockFailed();
    return std::forward<Body>(body)();
}

inline void requireSuccess(TVMTVCResult result) {
    if (result.domain != 0) throw TVCSectorFailure(result);
}

}  // namespace tessarine::session
