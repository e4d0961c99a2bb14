/*
 * Maps keychain status codes to fixed messages and builds an error's full text from them.
 */
#include "platform/keychain/keychain_error.h"

namespace tessarine {

const char* keychainStatusMessage(int32_t status) noexcept {
    switch (status) {
        case KeychainError::success:
            return "no error";
        case KeychainError::itemNotFound:
            return "the item is not in the keychain";
        case KeychainError::duplicateItem:
            return "the item already exists in the keychain";
        case KeychainError::interactionNotAllowed:
            return "the keychain is not available (no secret service, locked, or its store was refused)";
        case KeychainError::decodeFailed:
            return "the keychain answer could not be decoded";
        default:
            return "unknown";
    }
}

// The text is built once here, so what() can return a pointer into it without throwing; status
// -25300 gives "keychain error -25300: the item is not in the keychain".
KeychainError::KeychainError(int32_t status)
    : status_(status), text_("keychain error " + std::to_string(status) + ": " + keychainStatusMessage(status)) {}

}  // namespace tessarine
