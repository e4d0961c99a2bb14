#pragma once

// Coding of the protection service's records: compact JSON objects whose
// keys are written in each record's order; readers are strict about types
// and ranges, read null as absent and ignore unknown keys.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/values/strict_json.h"
#include "platform/text/utf8_repair.h"

namespace tessarine::guardjson {

using namespace strictjson;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

template <class Json>
bool flagValue(const Json& value, const char* key) {
    if (!value.is_boolean()) fail(key, "is not a flag");
    return value.template get<bool>();
}

template <class Json>
std::optional<bool> optionalFlagField(const Json& object, const char* key) {
    const Json* value = find(object, key);
    if (!value) return std::nullopt;
    return flagValue(*value, key);
}

// Capability flags: absent or null read as false, another type still fails.
template <class Json>
bool defaultFalseFlagField(const Json& object, const char* key) {
    return optionalFlagField(object, key).value_or(false);
}

// One of an enumeration's raw values, exactly (letter case included).
template <class Enum, size_t N, class Json>
Enum enumField(const Json& object, const char* key, const std::array<std::string_view, N>& rawValues) {
    const std::string raw = stringField(object, key);
    for (size_t i = 0; i < N; ++i)
        if (rawValues[i] == raw) return Enum(i);
    fail(key, "is not a known value");
}

// A nested record, required or optional, by its own decoder.
template <class Record>
Record nestedRecord(const Json& object, const char* key) {
    Record record;
    decodeJSON(objectField(object, key), record);
    return record;
}

template <class Record>
std::optional<Record> optionalNestedRecord(const Json& object, const char* key) {
    if (!find(object, key)) return std::nullopt;
    return nestedRecord<Record>(object, key);
}

// File paths are bytes, and JSON text must be UTF-8: a well-formed UTF-8 path
// goes as text under `key`, any other as base64 of its bytes under
// `bytesKey`, so that every path survives the coding exactly.
inline bool isPathText(std::string_view path) { return repairUtf8(path) == path; }

template <class Json>
void putPath(Json& object, const char* key, const char* bytesKey, const std::string& path) {
    if (isPathText(path))
        object[key] = path;
    else
        object[bytesKey] = data({reinterpret_cast<const uint8_t*>(path.data()), path.size()});
}

// One of the two forms, never both; bytes that would have gone as text are
// not a form the writer makes and are refused.
template <class Json>
std::optional<std::string> optionalPathField(const Json& object, const char* key, const char* bytesKey) {
    const auto text = optionalStringField(object, key);
    if (!find(object, bytesKey)) return text;
    if (text) fail(bytesKey, "is given beside its text form");
    const auto bytes = dataField(object, bytesKey);
    std::string path(bytes.begin(), bytes.end());
    if (isPathText(path)) fail(bytesKey, "holds text");
    return path;
}

template <class T>
std::vector<uint8_t> encodedBytes(const T& record) {
    const std::string text = encodeJSON(record).dump();
    return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace tessarine::guardjson

namespace tessarine {

// The record's JSON bytes (compact, keys in the record's order).
template <class T>
std::vector<uint8_t> encodeGuardRecord(const T& record) {
    return guardjson::encodedBytes(record);
}

// The record, or nothing when the bytes are not one of its kind.
template <class T>
std::optional<T> decodeGuardRecord(std::span<const uint8_t> bytes) {
    try {
        const auto object = guardjson::parseObject<guardjson::Json>(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        T record;
        decodeJSON(object, record);
        return record;
    } catch (const RecordDecodingError&) {
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace tessarine
