#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine {

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64Encode(std::span<const uint8_t> bytes);

// The strict reader: a length that is a multiple of 4, only alphabet
// characters, padding only at the end and pad bits of zero, so that every
// accepted text is the one base64Encode writes. None for anything else.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

// base64url (RFC 4648 section 5: "-" and "_" for "+" and "/") without the "="
// padding, as tokens and identifiers carry it.
std::string base64URLEncode(std::span<const uint8_t> bytes);

}  // namespace tessarine
