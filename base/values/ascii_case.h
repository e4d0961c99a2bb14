#pragma once

#include <string>
#include <string_view>

namespace tessarine {

// The text with "A" to "Z" turned into "a" to "z" and every other byte kept,
// whatever the locale.
std::string asciiLowercased(std::string_view text);

}  // namespace tessarine
