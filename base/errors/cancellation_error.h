#pragma once

#include <exception>
#include <string>

#include "base/errors/error.h"

namespace tessarine {

// The standard error of an operation stopped by its cancellation token.
class CancellationError final : public ErrorOf<CancellationError> {
public:
    std::string errorDomain() const override { return "TessarineEngine.CancellationError"; }
    int errorCode() const override { return 1; }
    std::string description() const override { return "The operation was cancelled."; }
};

// Whether `error` is a CancellationError.
inline bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace tessarine
