/*
 * Asks the backend's items under the lock whether one exists, and turns a failed answer into an
 * exception.
 */
#include "platform/keychain/keychain_backend.h"

namespace tessarine {

bool KeychainBackend::itemExists(std::string_view service, std::string_view account) {
    KeychainResult<bool> answer = perform([&](KeychainItems& items) { return items.exists(service, account); });
    if (!answer) throw answer.error();
    return answer.value();
}

}  // namespace tessarine
