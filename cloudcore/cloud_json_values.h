#pragma once

// Readers of the loosely typed values in providers' JSON answers. Each takes
// a value or none (nullptr) and gives nothing for what it does not accept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloudcore/cloud_http_types.h"
#include "cloudcore/cloud_types.h"

namespace tessarine {

// A response body as JSON. Throws RecordDecodingError, whose text shows
// nothing of the body (it may hold tokens), when it is not JSON or nests
// deeper than a provider's answer ever does.
nlohmann::json cloudJSONBody(const CloudBytes& body);

// The member of an object, or nullptr when it is missing or json is no object.
const nlohmann::json* cloudJSONMember(const nlohmann::json& json, std::string_view key);

// A member of that JSON type; another type (null included) counts as missing.
std::optional<std::string> cloudJSONStringMember(const nlohmann::json& object, std::string_view key);
const nlohmann::json* cloudJSONObjectMember(const nlohmann::json& object, std::string_view key);

// A string as it is; an integer in plain decimal, another number by the
// shortest text that reads back. Booleans are not numbers.
std::optional<std::string> cloudJSONStringValue(const nlohmann::json* value);

// A number that is a non-negative integer fitting 64 bits (never a wrapped
// or truncated one); a string of decimal digits with an optional "+" (a "-"
// only before a zero value), nothing else around it.
std::optional<uint64_t> cloudJSONUInt64Value(const nlohmann::json* value);

// Decimal digits with an optional "+" (a "-" only before a zero value),
// nothing around them, fitting 64 bits.
std::optional<uint64_t> cloudUnsignedDecimal(std::string_view text);

// An RFC 3339 date-time string ("Z" or ±hh:mm, with or without fractional
// seconds); a date alone or any other form gives nothing.
std::optional<CloudDate> cloudISO8601Date(const nlohmann::json* value);

}  // namespace tessarine
