#pragma once

#include <map>
#include <string>

#include "platform/keychain/keychain_items.h"

namespace tessarine {

// Items kept in memory, for tests of the layers above. Not locked: callers go
// through KeychainBackend or use it from one thread.
class MemoryKeychainItems final : public KeychainItems {
public:
    explicit MemoryKeychainItems(bool failWrites = false) : failWrites(failWrites) {}

    void write(std::string_view service, std::string_view account, std::span<const uint8_t> data) override;
    KeychainResult<KeychainData> read(std::string_view service, std::string_view account) override;
    void remove(std::string_view service, std::optional<std::string_view> account) override;
    int count(std::string_view service) override;
    std::vector<std::string> accounts(std::string_view service) override;
    KeychainResult<bool> exists(std::string_view service, std::string_view account) override;
    void add(std::string_view service, std::string_view account, std::span<const uint8_t> data) override;
    KeychainResult<KeychainData> consume(std::string_view service, std::string_view account,
                                         const Accept& accept) override;

    std::map<std::string, std::map<std::string, KeychainData, std::less<>>, std::less<>> storage;
    // write and add fail with interactionNotAllowed; remove still works.
    bool failWrites = false;
};

}  // namespace tessarine
