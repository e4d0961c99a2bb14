/*
 * Gives the records code single keychain operations on the shared backend. Two calls in a row are
 * two separate steps, so another user of the keychain can act between a read and the add that
 * follows it.
 */
#pragma once

// One keychain call per backend lock hold, for the application's records.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/keychain/keychain_backend.h"
#include "registry/hand_over_store.h"

namespace tessarine::records {

// The result is a view and owns nothing. A temporary such as an encoded record may be passed when
// the view is used within the same full expression, as in a direct call of addItem.
inline std::span<const uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

inline void addItem(std::string_view service, std::string_view account, std::span<const uint8_t> data) {
    KeychainBackend::shared().perform([&](KeychainItems& items) { items.add(service, account, data); });
}

inline void writeItem(std::string_view service, std::string_view account, std::span<const uint8_t> data) {
    KeychainBackend::shared().perform([&](KeychainItems& items) { items.write(service, account, data); });
}

// Never fails; without an account every item of the service goes.
inline void removeItems(std::string_view service, std::optional<std::string_view> account) {
    KeychainBackend::shared().perform([&](KeychainItems& items) { items.remove(service, account); });
}

// The outcome is returned as a result; callers here test it for itemNotFound before they throw its
// error.
inline KeychainResult<KeychainData> consumeItem(std::string_view service, std::string_view account,
                                                const KeychainItems::Accept& accept) {
    return KeychainBackend::shared().perform(
        [&](KeychainItems& items) { return items.consume(service, account, accept); });
}

inline bool itemExists(std::string_view service, std::string_view account) {
    return KeychainBackend::shared().itemExists(service, account);
}

}  // namespace tessarine::records
