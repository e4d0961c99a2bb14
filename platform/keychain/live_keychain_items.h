#pragma once

#include <memory>

#include "platform/keychain/keychain_items.h"

namespace tessarine {

// The system's keychain: lasting secrets (saved passwords, the
// restore-on-launch snapshot, cloud credentials, cloud accounts and
// disconnected clouds) go to
// the Secret Service, every other service to the hand-over store on tmpfs.
class LiveKeychainItems final : public KeychainItems {
public:
    // The stores of this process's environment.
    LiveKeychainItems();
    LiveKeychainItems(std::shared_ptr<KeychainItems> handOver, std::shared_ptr<KeychainItems> lasting);

    // Whether the service's items are lasting secrets.
    static bool isLastingService(std::string_view service) noexcept;

    void write(std::string_view service, std::string_view account, std::span<const uint8_t> data) override;
    KeychainResult<KeychainData> read(std::string_view service, std::string_view account) override;
    void remove(std::string_view service, std::optional<std::string_view> account) override;
    int count(std::string_view service) override;
    std::vector<std::string> accounts(std::string_view service) override;
    KeychainResult<bool> exists(std::string_view service, std::string_view account) override;
    void add(std::string_view service, std::string_view account, std::span<const uint8_t> data) override;
    KeychainResult<KeychainData> consume(std::string_view service, std::string_view account,
                                         const Accept& accept) override;

private:
    KeychainItems& store(std::string_view service) const noexcept {
        return isLastingService(service) ? *lasting_ : *handOver_;
    }

    std::shared_ptr<KeychainItems> handOver_;
    std::shared_ptr<KeychainItems> lasting_;
};

}  // namespace tessarine
