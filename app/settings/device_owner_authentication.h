#pragma once

// Proof that the person at the keyboard is this user, asked of polkit before
// a saved password is removed: pkcheck checks the action below for this
// process and lets the session's authentication agent ask for the user's
// password. Without the installed action, an agent or pkcheck itself the
// check fails; it never passes by default.

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <string>

#include "app/runtime/localized_error.h"
#include "base/errors/error.h"

namespace tessarine {

inline constexpr const char* kRemoveSavedPasswordAction = "com.ombrix.tessarinemount.remove-saved-password";
// The domain of an authentication the user or the system dismissed.
inline constexpr const char* kLocalAuthenticationErrorDomain = "com.apple.LocalAuthentication";
inline constexpr int kAuthenticationUserCancel = -2;
inline constexpr int kAuthenticationSystemCancel = -4;
inline constexpr int kAuthenticationAppCancel = -9;

class DeviceOwnerAuthenticationError final : public ErrorOf<DeviceOwnerAuthenticationError, LocalizedError> {
public:
    enum class Kind { unavailable, rejected };

    static DeviceOwnerAuthenticationError unavailable(std::optional<std::string> message) {
        return DeviceOwnerAuthenticationError(Kind::unavailable, std::move(message));
    }
    static DeviceOwnerAuthenticationError rejected() { return DeviceOwnerAuthenticationError(Kind::rejected, {}); }

    Kind kind() const noexcept { return kind_; }
    const std::optional<std::string>& message() const noexcept { return message_; }

    std::string errorDomain() const override { return "Tessarine.DeviceOwnerAuthenticationError"; }
    int errorCode() const override { return static_cast<int>(kind_); }
    // The message itself, else the fixed text of the kind.
    std::string description() const override;
    std::optional<std::string> recoverySuggestion() const override { return std::nullopt; }

private:
    DeviceOwnerAuthenticationError(Kind kind, std::optional<std::string> message)
        : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::optional<std::string> message_;
};

// Returns once polkit has verified the user for `reason`; throws a
// DeviceOwnerAuthenticationError, or the cancellation of a dismissed prompt.
// pkcheck runs on the user-initiated pool, for at most 5 minutes.
QCoro::Task<void> authenticate(std::string reason);

// The blocking check itself, with pkcheck found on PATH.
void authenticateBlocking(const std::string& reason);

// True for a prompt dismissed by the user, the system or the application
// (the cancellation codes of kLocalAuthenticationErrorDomain) and for a
// stopped operation; false for every other error.
bool isAuthenticationCancellation(const std::exception_ptr& error);

}  // namespace tessarine
