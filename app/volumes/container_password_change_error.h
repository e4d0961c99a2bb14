#pragma once

#include <optional>
#include <string>

#include "app/runtime/localized_error.h"

namespace tessarine {

// Why a password operation on a storage file (or another operation that
// rewrites its key block) did not happen, or did not finish its bookkeeping.
class ContainerPasswordChangeError final : public ErrorOf<ContainerPasswordChangeError, LocalizedError> {
public:
    enum class Kind {
        inUse,
        mounted,
        localFileRequired,
        incorrectCurrentPassword,
        passwordChangedButSavedPasswordNotUpdated,
        passwordAddedButSavedPasswordNotUpdated
    };

    explicit ContainerPasswordChangeError(Kind kind) : kind_(kind) {}
    // The storage carries an in-use mark of `holder`.
    static ContainerPasswordChangeError inUse(std::string holder) {
        ContainerPasswordChangeError error(Kind::inUse);
        error.holder_ = std::move(holder);
        return error;
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& holder() const noexcept { return holder_; }

    std::string errorDomain() const override { return "TessarineMount.ContainerPasswordChangeError"; }
    int errorCode() const override { return static_cast<int>(kind_); }
    std::string description() const override;
    std::optional<std::string> recoverySuggestion() const override;

    friend bool operator==(const ContainerPasswordChangeError& a, const ContainerPasswordChangeError& b) {
        return a.kind_ == b.kind_ && a.holder_ == b.holder_;
    }

private:
    Kind kind_;
    std::string holder_;
};

}  // namespace tessarine
