#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/keychain/keychain_items.h"

namespace tessarine {

// Lasting secrets in the Secret Service (libsecret), in the default
// collection, schema "com.ombrix.tessarinemount.item" with the attributes
// "service" and "account" and binary values. It never prompts: no Secret
// Service on the bus, a missing or locked default collection, or any refusal
// answers interactionNotAllowed, for reads too; nothing is ever kept in a file
// instead. add and consume are exact within the process only.
class SecretServiceKeychainItems final : public KeychainItems {
public:
    // The Secret Service on the session bus of this process's environment
    // (DBUS_SESSION_BUS_ADDRESS), looked up again whenever it changed or the
    // connection was lost.
    SecretServiceKeychainItems();
    ~SecretServiceKeychainItems() override;
    SecretServiceKeychainItems(const SecretServiceKeychainItems&) = delete;
    SecretServiceKeychainItems& operator=(const SecretServiceKeychainItems&) = delete;

    static constexpr const char* schemaName = "com.ombrix.tessarinemount.item";

    void write(std::string_view service, std::string_view account, std::span<const uint8_t> data) override;
    KeychainResult<KeychainData> read(std::string_view service, std::string_view account) override;
    void remove(std::string_view service, std::optional<std::string_view> account) override;
    int count(std::string_view service) override;
    std::vector<std::string> accounts(std::string_view service) override;
    KeychainResult<bool> exists(std::string_view service, std::string_view account) override;
    void add(std::string_view service, std::string_view account, std::span<const uint8_t> data) override;
    KeychainResult<KeychainData> consume(std::string_view service, std::string_view account,
                                         const Accept& accept) override;

    struct Session;

private:
    Session* currentSession();

    std::mutex mutex_;
    std::unique_ptr<Session> session_;
};

}  // namespace tessarine
