#pragma once

// What every function of the C interface shares: result helpers, the
// main-thread refusal, errno preservation and the exception barrier.

#include <cerrno>
#include <new>

#include "engine/interface/c/tvm_tvc.h"

namespace tessarine::bridge {

inline constexpr TVMTVCResult kSuccess{0, 0};
inline constexpr TVMTVCResult posixResult(int code) { return {1, code}; }
inline bool failed(TVMTVCResult result) { return result.domain != 0; }

// The user-interface thread never runs engine work or waits on its locks.
bool onMainThread() noexcept;
inline constexpr TVMTVCResult kMainThreadRefusal = posixResult(EDEADLK);
inline constexpr TVMTVCResult kReadOnlyRefusal = posixResult(EROFS);

// Logging must never change what a caller reads from errno.
class ErrnoKeeper {
public:
    ErrnoKeeper() noexcept : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }
    ErrnoKeeper(const ErrnoKeeper&) = delete;
    ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

private:
    int saved_;
};

// No exception passes the interface: allocation failure is ENOMEM, anything else EIO.
template <class Work>
TVMTVCResult guardedCall(Work&& work) noexcept {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return posixResult(ENOMEM);
    } catch (...) {
        return posixResult(EIO);
    }
}

}  // namespace tessarine::bridge
