#pragma once

// SHA-256 of a whole byte string in one call, over the engine's own hash.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tessarine {

std::array<uint8_t, 32> sha256Digest(std::span<const uint8_t> bytes);
std::array<uint8_t, 32> sha256Digest(std::string_view text);

// The digest in lowercase hex, two digits per byte.
std::string sha256Hex(std::string_view text);

}  // namespace tessarine
