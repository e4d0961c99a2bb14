#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "platform/keychain/keychain_items.h"

namespace tessarine {

// The process's one way into the keychain. Callers lock `lock`, call exactly
// one operation of `value`, unlock, and work on the result outside the lock;
// `perform` does exactly that.
class KeychainBackend {
public:
    // Created on first use with a LiveKeychainItems. Defined alone in
    // shared_keychain_backend.cpp: test executables that run it over items
    // of their own link another (tests/support/scoped_keychain_value.h).
    static KeychainBackend& shared();

    std::mutex& lock() noexcept { return lock_; }
    // Only under `lock`.
    KeychainItems& value() noexcept { return *value_; }

    template <class Operation>
    auto perform(Operation&& operation) -> decltype(operation(std::declval<KeychainItems&>())) {
        std::lock_guard<std::mutex> guard(lock_);
        return operation(*value_);
    }

    // Under the lock: whether the item exists; throws the KeychainError of a failed answer.
    bool itemExists(std::string_view service, std::string_view account);

    explicit KeychainBackend(std::shared_ptr<KeychainItems> value) : value_(std::move(value)) {}
    KeychainBackend(const KeychainBackend&) = delete;
    KeychainBackend& operator=(const KeychainBackend&) = delete;

private:
    std::mutex lock_;
    std::shared_ptr<KeychainItems> value_;
};

}  // namespace tessarine
