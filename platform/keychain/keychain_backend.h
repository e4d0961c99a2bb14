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
    // Created on first use with a LiveKeychainItems.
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

    // Tests of the layers above run the shared backend over items of their own
    // (a MemoryKeychainItems, a store in a temporary directory) and put the
    // previous value back when done. Never used by the system itself.
    std::shared_ptr<KeychainItems> replaceValueForTesting(std::shared_ptr<KeychainItems> value);

    explicit KeychainBackend(std::shared_ptr<KeychainItems> value) : value_(std::move(value)) {}
    KeychainBackend(const KeychainBackend&) = delete;
    KeychainBackend& operator=(const KeychainBackend&) = delete;

private:
    std::mutex lock_;
    std::shared_ptr<KeychainItems> value_;
};

// Puts a value into the shared backend for its lifetime.
class ScopedKeychainValueForTesting {
public:
    explicit ScopedKeychainValueForTesting(std::shared_ptr<KeychainItems> value)
        : previous_(KeychainBackend::shared().replaceValueForTesting(std::move(value))) {}
    ~ScopedKeychainValueForTesting() { KeychainBackend::shared().replaceValueForTesting(std::move(previous_)); }
    ScopedKeychainValueForTesting(const ScopedKeychainValueForTesting&) = delete;
    ScopedKeychainValueForTesting& operator=(const ScopedKeychainValueForTesting&) = delete;

private:
    std::shared_ptr<KeychainItems> previous_;
};

}  // namespace tessarine
