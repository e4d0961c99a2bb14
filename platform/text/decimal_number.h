#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessarine {

// A user or group id as options and the environment spell it: decimal digits
// only, below 2^32 - 1 (the kernel's "no id").
inline std::optional<uint32_t> decimalId(std::string_view text) {
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == UINT32_MAX)
        return std::nullopt;
    return value;
}

}  // namespace tessarine
