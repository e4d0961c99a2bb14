#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tessarine {

// Two lower-case hexadecimal digits per byte, as digests are written.
std::string lowerHex(std::span<const uint8_t> bytes);
std::string lowerHex(std::string_view bytes);

}  // namespace tessarine
