#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/values/compact_json.h"
#include "platform/keychain/keychain_backend.h"

namespace tessarine {

// JSON records in the keychain: written compact with keys in lexicographic
// order through `write`; read back with a plain decoder. A failed read or a
// record that does not decode is no record, never an error.

// The compact, key-sorted bytes of `record`.
KeychainData keychainJSONBytes(const nlohmann::json& record, JSONSolidus solidus = JSONSolidus::literal);

// Writes `record` under (service, account) through the shared backend. Throws
// KeychainError, or nlohmann's error for a record that cannot be encoded.
void writeKeychainJSON(std::string_view service, std::string_view account, const nlohmann::json& record,
                       JSONSolidus solidus = JSONSolidus::literal);

// The item parsed as JSON, or nothing when it is absent, unreadable or not JSON.
std::optional<nlohmann::json> readKeychainJSONValue(std::string_view service, std::string_view account);

// The record, or nothing; `decode` turns the JSON into the record and may
// throw (a throw is no record).
template <class Record, class Decode>
std::optional<Record> readKeychainRecord(std::string_view service, std::string_view account, Decode&& decode) {
    std::optional<nlohmann::json> value = readKeychainJSONValue(service, account);
    if (!value) return std::nullopt;
    try {
        return std::optional<Record>(decode(*value));
    } catch (...) {
        return std::nullopt;
    }
}

// The same through the record's nlohmann conversion (from_json).
template <class Record>
std::optional<Record> readKeychainRecord(std::string_view service, std::string_view account) {
    return readKeychainRecord<Record>(service, account,
                                      [](const nlohmann::json& value) { return value.get<Record>(); });
}

// Writes a record through its nlohmann conversion (to_json).
template <class Record>
void storeJSONInKeychain(std::string_view service, std::string_view account, const Record& record) {
    writeKeychainJSON(service, account, nlohmann::json(record));
}

// The container registration previously published under (service, account),
// or nothing. `Registration` is the registry's ContainerRegistration record,
// decoded through its from_json; the registry names it where it calls this.
template <class Registration>
std::optional<Registration> readContainerRegistration(std::string_view service, std::string_view account) {
    return readKeychainRecord<Registration>(service, account);
}

}  // namespace tessarine
