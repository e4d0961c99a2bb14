/*
 * Keeps keychain items in memory, as bytes filed by service and then by account. Lookups report an
 * absent item as an itemNotFound result, while write and add throw on failure. Setting failWrites
 * makes those two fail before they touch the storage; reading and removing still work.
 */
#include "tests/support/memory_keychain_items.h"

namespace tessarine {

void MemoryKeychainItems::write(std::string_view service, std::string_view account, std::span<const uint8_t> data) {
    if (failWrites) throw KeychainError(KeychainError::interactionNotAllowed);
    // Replaces the value of an existing account, where add() refuses it.
    storage[std::string(service)][std::string(account)] = KeychainData(data.begin(), data.end());
}

KeychainResult<KeychainData> MemoryKeychainItems::read(std::string_view service, std::string_view account) {
    auto items = storage.find(service);
    if (items == storage.end()) return KeychainError(KeychainError::itemNotFound);
    auto item = items->second.find(account);
    if (item == items->second.end()) return KeychainError(KeychainError::itemNotFound);
    return item->second;
}

void MemoryKeychainItems::remove(std::string_view service, std::optional<std::string_view> account) {
    auto items = storage.find(service);
    if (items == storage.end()) return;
    // Without an account the whole service goes. Removing a single account may leave an empty
    // service behind, which count() answers with 0, as for an unknown one.
    if (!account) {
        storage.erase(items);
        return;
    }
    auto item = items->second.find(*account);
    if (item != items->second.end()) items->second.erase(item);
}

int MemoryKeychainItems::count(std::string_view service) {
    auto items = storage.find(service);
    return items == storage.end() ? 0 : static_cast<int>(items->second.size());
}

std::vector<std::string> MemoryKeychainItems::accounts(std::string_view service) {
    std::vector<std::string> names;
    auto items = storage.find(service);
    if (items == storage.end()) return names;
    for (const auto& entry : items->second) names.push_back(entry.first);
    return names;
}

KeychainResult<bool> MemoryKeychainItems::exists(std::string_view service, std::string_view account) {
    auto items = storage.find(service);
    return items != storage.end() && items->second.find(account) != items->second.end();
}

void MemoryKeychainItems::add(std::string_view service, std::string_view account, std::span<const uint8_t> data) {
    if (failWrites) throw KeychainError(KeychainError::interactionNotAllowed);
    auto& items = storage[std::string(service)];
    // An existing item keeps its old bytes when this throws.
    if (items.find(account) != items.end()) throw KeychainError(KeychainError::duplicateItem);
    items.emplace(std::string(account), KeychainData(data.begin(), data.end()));
}

// Hands an item out at most once: it is erased as it is returned.
KeychainResult<KeychainData> MemoryKeychainItems::consume(std::string_view service, std::string_view account,
                                                          const Accept& accept) {
    auto items = storage.find(service);
    if (items == storage.end()) return KeychainError(KeychainError::itemNotFound);
    auto item = items->second.find(account);
    if (item == items->second.end()) return KeychainError(KeychainError::itemNotFound);
    // A refused item stays stored, and the caller gets the same error as for an absent one.
    if (!accept(item->second)) return KeychainError(KeychainError::itemNotFound);
    // The bytes are moved out first because erasing destroys the entry that holds them.
    KeychainData data = std::move(item->second);
    items->second.erase(item);
    return data;
}

}  // namespace tessarine
