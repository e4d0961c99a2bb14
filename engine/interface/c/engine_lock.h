#pragma once

#include "engine/interface/c/tvm_tvc.h"

namespace tessarine::bridge {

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
