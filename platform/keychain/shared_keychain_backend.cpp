// KeychainBackend::shared alone in this file: a test executable that defines
// its own never pulls this object from the library.
#include "platform/keychain/keychain_backend.h"
#include "platform/keychain/live_keychain_items.h"

namespace tessarine {

KeychainBackend& KeychainBackend::shared() {
    // Lives until the process ends: callers on other threads may still use it during exit.
    static KeychainBackend* backend = new KeychainBackend(std::make_shared<LiveKeychainItems>());
    return *backend;
}

}  // namespace tessarine
