#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine/interface/c/tvm_tvc.h"

namespace tessarine::bridge {

// Failing to take the engine-wide lock is an internal fault: the engine is
// never called without it, so the process stops.
[[noreturn]] inline void engineLockFailed() noexcept {
    std::fputs("tessarine: the engine-wide lock could not be taken\n", stderr);
    std::abort();
}

// Installs the archive library's services into the storage layer, once per
// process. Taking the engine-wide lock does this first, so every call that
// reaches the storage layer through the interface, the session or creation
// finds archives; a call that reaches it without the lock calls this itself.
void installArchiveServices() noexcept;

// What the engine-wide lock saw since the process started: takes, takes that
// found it busy, and the time those waited (in total and at most).
struct EngineLockStatistics {
    uint64_t acquisitions = 0;
    uint64_t contended = 0;
    uint64_t waitNanoseconds = 0;
    uint64_t longestWaitNanoseconds = 0;
};
EngineLockStatistics engineLockStatistics() noexcept;

// Holds the engine-wide lock for one scope; `held()` is false when taking it failed.
class EngineLockGuard {
public:
    EngineLockGuard() noexcept : held_(tvm_tvc_sdk_control_lock() == 0) {}
    ~EngineLockGuard() {
        if (held_) tvm_tvc_sdk_control_unlock();
    }
    EngineLockGuard(const EngineLockGuard&) = delete;
    EngineLockGuard& operator=(const EngineLockGuard&) = delete;

    bool held() const noexcept { return held_; }

private:
    bool held_;
};

}  // namespace tessarine::bridge
