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

// A descriptor number as a command line gives it ("--ready-fd 3"): decimal
// digits only, at most INT_MAX. Nothing for any other text, so that a typing
// error never names descriptor 0.
inline std::optional<int> descriptorNumber(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text.front() == '-' || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

}  // namespace tessarine
