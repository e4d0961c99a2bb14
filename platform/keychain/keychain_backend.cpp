#include "platform/keychain/keychain_backend.h"

#include "platform/keychain/live_keychain_items.h"

namespace tessarine {

KeychainBackend& KeychainBackend::shared() {
    // Lives until the process ends: callers on other threads may still use it during exit.
    static KeychainBackend* backend = new KeychainBackend(std::make_shared<LiveKeychainItems>());
    return *backend;
}

bool KeychainBackend::itemExists(std::string_view service, std::string_view account) {
    KeychainResult<bool> answer = perform([&](KeychainItems& items) { return items.exists(service, account); });
    if (!answer) throw answer.error();
    return answer.value();
}

std::shared_ptr<KeychainItems> KeychainBackend::replaceValueForTesting(std::shared_ptr<KeychainItems> value) {
    std::lock_guard<std::mutex> guard(lock_);
    std::swap(value_, value);
    return value;
}

}  // namespace tessarine
