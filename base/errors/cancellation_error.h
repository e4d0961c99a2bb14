#pragma once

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

}  // namespace tessarine
