#pragma once

// The code of the PlatformError a call throws, for tables of failing calls.

#include <exception>
#include <functional>

#include "base/errors/platform_error.h"

namespace tessarine::testing {

// The thrown error's code (a POSIX code in the POSIX domain), or 0 when the
// call returns; anything else it throws passes through.
inline int thrownErrorCode(const std::function<void()>& call) {
    try {
        call();
    } catch (const PlatformError& error) {
        return error.errorCode();
    }
    return 0;
}

// The same for a failure a task ended with: 0 for none, -1 for anything
// but a PlatformError.
inline int errorCodeOf(const std::exception_ptr& failure) {
    if (!failure) return 0;
    try {
        std::rethrow_exception(failure);
    } catch (const PlatformError& error) {
        return error.errorCode();
    } catch (...) {
        return -1;
    }
}

}  // namespace tessarine::testing
