#include "tests/support/scoped_keychain_value.h"

#include <utility>

#include "platform/keychain/live_keychain_items.h"

namespace tessarine {
namespace {

// Hands every operation to the items in place; they change only under the
// backend's lock, as every operation runs.
class SwitchedKeychainItems final : public KeychainItems {
public:
    explicit SwitchedKeychainItems(std::shared_ptr<KeychainItems> items) : items(std::move(items)) {}

    void write(std::string_view service, std::string_view account, std::span<const uint8_t> data) override {
        items->write(service, account, data);
    }
    KeychainResult<KeychainData> read(std::string_view service, std::string_view account) override {
        return items->read(service, account);
    }
    void remove(std::string_view service, std::optional<std::string_view> account) override {
        items->remove(service, account);
    }
    int count(std::string_view service) override { return items->count(service); }
    std::vector<std::string> accounts(std::string_view service) override { return items->accounts(service); }
    KeychainResult<bool> exists(std::string_view service, std::string_view account) override {
        return items->exists(service, account);
    }
    void add(std::string_view service, std::string_view account, std::span<const uint8_t> data) override {
        items->add(service, account, data);
    }
    KeychainResult<KeychainData> consume(std::string_view service, std::string_view account,
                                         const Accept& accept) override {
        return items->consume(service, account, accept);
    }

    std::shared_ptr<KeychainItems> items;
};

// Made once and never released, as the shipped backend is.
const std::shared_ptr<SwitchedKeychainItems>& switchedItems() {
    static auto* items = new std::shared_ptr<SwitchedKeychainItems>(
        std::make_shared<SwitchedKeychainItems>(std::make_shared<LiveKeychainItems>()));
    return *items;
}

}  // namespace

// Linked ahead of the libraries by the test executables that use it, so the
// shipped definition is never pulled in.
KeychainBackend& KeychainBackend::shared() {
    static KeychainBackend* backend = new KeychainBackend(switchedItems());
    return *backend;
}

std::shared_ptr<KeychainItems> replaceSharedKeychainItems(std::shared_ptr<KeychainItems> items) {
    KeychainBackend& backend = KeychainBackend::shared();
    std::lock_guard guard(backend.lock());
    return std::exchange(switchedItems()->items, std::move(items));
}

}  // namespace tessarine
