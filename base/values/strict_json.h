#pragma once

// Strict readers of JSON records shared between processes: integers checked
// against their declared width and sign, null read as absent, unknown keys
// ignored. Every reader throws RecordDecodingError.

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/record_decoding_error.h"
#include "base/values/base64.h"
#include "base/values/uuid.h"

namespace tessarine::strictjson {

[[noreturn]] inline void fail(const char* key, const char* problem) {
    throw RecordDecodingError(std::string("\"") + key + "\" " + problem);
}

template <class Json>
void requireObject(const Json& json, const char* what) {
    if (!json.is_object()) fail(what, "is not a JSON object");
}

// The value under the key, or nothing when the key is missing or null.
template <class Json>
const Json* find(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

template <class Json>
const Json& require(const Json& object, const char* key) {
    const Json* value = find(object, key);
    if (!value) fail(key, "is missing");
    return *value;
}

// An integer of exactly the declared width and sign: floats, and integers
// out of the type's range, are refused.
template <class T, class Json>
T integer(const Json& value, const char* key) {
    static_assert(std::is_integral_v<T> && sizeof(T) <= 8);
    if (value.is_number_unsigned()) {
        const auto number = value.template get<uint64_t>();
        if (number > uint64_t(std::numeric_limits<T>::max())) fail(key, "is out of range");
        return T(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.template get<int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (number < 0 || uint64_t(number) > uint64_t(std::numeric_limits<T>::max())) fail(key, "is out of range");
        } else {
            if (number < int64_t(std::numeric_limits<T>::min()) || number > int64_t(std::numeric_limits<T>::max()))
                fail(key, "is out of range");
        }
        return T(number);
    }
    fail(key, "is not an integer");
}

template <class T, class Json>
T integerField(const Json& object, const char* key) {
    return integer<T>(require(object, key), key);
}

template <class T, class Json>
std::optional<T> optionalIntegerField(const Json& object, const char* key) {
    const Json* value = find(object, key);
    if (!value) return std::nullopt;
    return integer<T>(*value, key);
}

template <class Json>
bool flagField(const Json& object, const char* key) {
    const Json& value = require(object, key);
    if (!value.is_boolean()) fail(key, "is not a flag");
    return value.template get<bool>();
}

template <class Json>
std::string text(const Json& value, const char* key) {
    if (!value.is_string()) fail(key, "is not a string");
    return value.template get<std::string>();
}

template <class Json>
std::string stringField(const Json& object, const char* key) {
    return text(require(object, key), key);
}

template <class Json>
std::optional<std::string> optionalStringField(const Json& object, const char* key) {
    const Json* value = find(object, key);
    if (!value) return std::nullopt;
    return text(*value, key);
}

template <class Json>
Uuid uuid(const Json& value, const char* key) {
    if (!value.is_string()) fail(key, "is not a UUID string");
    const auto parsed = Uuid::parse(value.template get_ref<const std::string&>());
    if (!parsed) fail(key, "is not a UUID");
    return *parsed;
}

template <class Json>
Uuid uuidField(const Json& object, const char* key) {
    return uuid(require(object, key), key);
}

template <class Json>
std::optional<Uuid> optionalUuidField(const Json& object, const char* key) {
    const Json* value = find(object, key);
    if (!value) return std::nullopt;
    return uuid(*value, key);
}

template <class Json>
std::vector<uint8_t> dataField(const Json& object, const char* key) {
    const Json& value = require(object, key);
    if (!value.is_string()) fail(key, "is not a base64 string");
    auto bytes = base64Decode(value.template get_ref<const std::string&>());
    if (!bytes) fail(key, "is not standard base64");
    return std::move(*bytes);
}

template <class Json>
const Json& objectField(const Json& object, const char* key) {
    const Json& value = require(object, key);
    requireObject(value, key);
    return value;
}

inline std::string data(std::span<const uint8_t> bytes) { return base64Encode(bytes); }

// Parses one record's text: a JSON object, nested at most a few levels.
template <class Json>
Json parseObject(std::string_view text) {
    constexpr int kMaxDepth = 16;
    Json json;
    try {
        json = Json::parse(text, [](int depth, nlohmann::json::parse_event_t, Json&) {
            if (depth > kMaxDepth) throw RecordDecodingError("nesting is too deep");
            return true;
        });
    } catch (const nlohmann::json::exception&) {
        throw RecordDecodingError("not valid JSON");
    }
    requireObject(json, "record");
    return json;
}

}  // namespace tessarine::strictjson
