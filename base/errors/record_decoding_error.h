#pragma once

#include <string>

#include "base/errors/error.h"

namespace tessarine {

// A hand-over record that does not decode: a missing key, or a value of the
// wrong JSON type, range or form. The reason names the key, never a value.
class RecordDecodingError final : public ErrorOf<RecordDecodingError> {
public:
    explicit RecordDecodingError(std::string reason) : reason_(std::move(reason)) {}

    std::string errorDomain() const override { return "NSCocoaErrorDomain"; }
    // The platform's code for data that is not in the expected format.
    int errorCode() const override { return 4864; }
    std::string description() const override {
        return "The data couldn't be read because it isn't in the correct format. (" + reason_ + ")";
    }
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string reason_;
};

}  // namespace tessarine
