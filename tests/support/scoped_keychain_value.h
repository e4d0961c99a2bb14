#pragma once

// The shared keychain backend of the test executables that use this header:
// the KeychainBackend::shared of scoped_keychain_value.cpp takes the place of
// the shipped one at link time. It serves the items a ScopedKeychainValue put
// in, else a LiveKeychainItems, as shipped code does.

#include <memory>

#include "platform/keychain/keychain_backend.h"

namespace tessarine {

// Puts `items` under the shared backend (a MemoryKeychainItems, a store in a
// temporary directory) and answers the items it replaced.
std::shared_ptr<KeychainItems> replaceSharedKeychainItems(std::shared_ptr<KeychainItems> items);

// Runs the shared backend over `items` for its lifetime.
class ScopedKeychainValue {
public:
    explicit ScopedKeychainValue(std::shared_ptr<KeychainItems> items)
        : previous_(replaceSharedKeychainItems(std::move(items))) {}
    ~ScopedKeychainValue() { replaceSharedKeychainItems(std::move(previous_)); }
    ScopedKeychainValue(const ScopedKeychainValue&) = delete;
    ScopedKeychainValue& operator=(const ScopedKeychainValue&) = delete;

private:
    std::shared_ptr<KeychainItems> previous_;
};

}  // namespace tessarine
