/*
 * Moves JSON records between memory and the keychain as compact text, wiping the buffers it fills
 * on the way.
 */
#include "platform/keychain/keychain_json.h"

#include "base/memory/wipe_secret.h"

namespace tessarine {

KeychainData keychainJSONBytes(const nlohmann::json& record, JSONSolidus solidus) {
    std::string text = compactJSONText(record, solidus);
    KeychainData bytes(text.begin(), text.end());
    // The text holds the same secret as the bytes, so it is wiped once they are copied.
    wipeInPlace(text);
    return bytes;
}

void writeKeychainJSON(std::string_view service, std::string_view account, const nlohmann::json& record,
                       JSONSolidus solidus) {
    KeychainData bytes = keychainJSONBytes(record, solidus);
    try {
        KeychainBackend::shared().perform([&](KeychainItems& items) { items.write(service, account, bytes); });
    } catch (...) {
        // A failed write must not leave the record in memory either.
        wipeInPlace(bytes);
        throw;
    }
    wipeInPlace(bytes);
}

std::optional<nlohmann::json> readKeychainJSONValue(std::string_view service, std::string_view account) {
    KeychainResult<KeychainData> answer =
        KeychainBackend::shared().perform([&](KeychainItems& items) { return items.read(service, account); });
    if (!answer) return std::nullopt;
    KeychainData& bytes = answer.value();
    std::optional<nlohmann::json> value;
    // The catch swallows a parse error, so that value stays empty and the bytes are still wiped
    // below.
    try {
        nlohmann::json parsed = nlohmann::json::parse(bytes.begin(), bytes.end());
        value = std::move(parsed);
    } catch (...) {
    }
    wipeInPlace(bytes);
    return value;
}

}  // namespace tessarine
