#pragma once

#include <string>
#include <string_view>

namespace tessarine {

// The bytes as UTF-8 text, each ill-formed sequence (its maximal subpart)
// replaced by U+FFFD.
std::string repairUtf8(std::string_view bytes);

// The longest prefix of at most `limit` bytes that does not split a character
// of well-formed UTF-8.
size_t utf8PrefixLength(std::string_view text, size_t limit) noexcept;

}  // namespace tessarine
