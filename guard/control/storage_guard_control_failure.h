#pragma once

#include <exception>

namespace tessarine {

// Failures of the preference store and of the authorization rights. They
// never reach a client: start-up and the handlers turn them into replies.
enum class StorageGuardControlFailure {
    wrongExecutionContext,
    preferencesUnavailable,
    malformedPreference,
    authorizationUnavailable,
};

struct StorageGuardControlError : std::exception {
    explicit StorageGuardControlError(StorageGuardControlFailure failure) : failure(failure) {}
    const char* what() const noexcept override { return "storage guard control failure"; }
    StorageGuardControlFailure failure;
};

}  // namespace tessarine
