/*
 * Splits one keychain over two stores by service name. Every operation picks its store through
 * isLastingService and passes the arguments and the answer on unchanged. The choice depends on the
 * service alone, so an item written under a service is looked up again in the same store.
 */
#include "platform/keychain/live_keychain_items.h"

#include <array>

#include "platform/keychain/hand_over_keychain_items.h"
#include "platform/keychain/secret_service_keychain_items.h"

namespace tessarine {

LiveKeychainItems::LiveKeychainItems()
    : LiveKeychainItems(std::make_shared<HandOverKeychainItems>(), std::make_shared<SecretServiceKeychainItems>()) {}

// Both pointers must be non-null, since store() dereferences them.
LiveKeychainItems::LiveKeychainItems(std::shared_ptr<KeychainItems> handOver, std::shared_ptr<KeychainItems> lasting)
    : handOver_(std::move(handOver)), lasting_(std::move(lasting)) {}

bool LiveKeychainItems::isLastingService(std::string_view service) noexcept {
    // A cloud account record on tmpfs would vanish at reboot while its
    // credential stays: the provider would read as signed out, and Log Out
    // could no longer find the credential it must delete.
    static constexpr std::array<std::string_view, 6> lasting = {"saved-password",    "restore-on-launch",
                                                                "cloud-credentials", "disconnected-clouds",
                                                                "cloud-account",     "google-sign-in"};
    // Prefix and kind must both match exactly: "com.ombrix.tessarinemount.cloud-account" leaves
    // "cloud-account" and is lasting, while the same service with ".v1" at its end leaves
    // "cloud-account.v1" and goes to the hand-over store. substr stops at the end of the text, so
    // a service shorter than the prefix just compares unequal.
    if (service.substr(0, keychainServicePrefix.size()) != keychainServicePrefix) return false;
    std::string_view kind = service.substr(keychainServicePrefix.size());
    for (std::string_view name : lasting)
        if (kind == name) return true;
    return false;
}

void LiveKeychainItems::write(std::string_view service, std::string_view account, std::span<const uint8_t> data) {
    store(service).write(service, account, data);
}

KeychainResult<KeychainData> LiveKeychainItems::read(std::string_view service, std::string_view account) {
    return store(service).read(service, account);
}

// The service picks the store even without an account, so removing a whole service touches one
// store only.
void LiveKeychainItems::remove(std::string_view service, std::optional<std::string_view> account) {
    store(service).remove(service, account);
}

int LiveKeychainItems::count(std::string_view service) { return store(service).count(service); }

std::vector<std::string> LiveKeychainItems::accounts(std::string_view service) {
    return store(service).accounts(service);
}

KeychainResult<bool> LiveKeychainItems::exists(std::string_view service, std::string_view account) {
    return store(service).exists(service, account);
}

void LiveKeychainItems::add(std::string_view service, std::string_view account, std::span<const uint8_t> data) {
    store(service).add(service, account, data);
}

KeychainResult<KeychainData> LiveKeychainItems::consume(std::string_view service, std::string_view account,
                                                        const Accept& accept) {
    return store(service).consume(service, account, accept);
}

}  // namespace tessarine
