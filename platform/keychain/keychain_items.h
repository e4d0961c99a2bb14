#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keychain/keychain_error.h"

namespace tessarine {

// An item's bytes; the caller owns them and may wipe them.
using KeychainData = std::vector<uint8_t>;

// Every service this system uses starts with it.
inline constexpr std::string_view keychainServicePrefix = "com.ombrix.tessarinemount.";

// Items addressed by (service, account), each holding opaque bytes. The eight
// operations are synchronous; read, exists and consume answer their failure as
// a value, write and add throw KeychainError.
class KeychainItems {
public:
    using Accept = std::function<bool(const KeychainData&)>;

    virtual ~KeychainItems() = default;

    // Replaces the item whole, or creates it.
    virtual void write(std::string_view service, std::string_view account, std::span<const uint8_t> data) = 0;
    virtual KeychainResult<KeychainData> read(std::string_view service, std::string_view account) = 0;
    // The item, or every item of the service without an account. Never fails.
    virtual void remove(std::string_view service, std::optional<std::string_view> account) = 0;
    // 0 and no accounts on any failure.
    virtual int count(std::string_view service) = 0;
    virtual std::vector<std::string> accounts(std::string_view service) = 0;
    virtual KeychainResult<bool> exists(std::string_view service, std::string_view account) = 0;
    // Creates the item; duplicateItem when it exists, leaving it as it was.
    virtual void add(std::string_view service, std::string_view account, std::span<const uint8_t> data) = 0;
    // Reads the item and, when `accept` agrees, takes exactly that item:
    // itemNotFound when it is absent, refused, or replaced before it was taken.
    virtual KeychainResult<KeychainData> consume(std::string_view service, std::string_view account,
                                                 const Accept& accept) = 0;
};

}  // namespace tessarine
