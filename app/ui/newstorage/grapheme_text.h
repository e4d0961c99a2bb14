#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine {

// The user-perceived characters (extended grapheme clusters) of a UTF-8
// text, in order; invalid bytes count as replacement characters.
std::vector<std::string> graphemeClusters(std::string_view utf8);
std::size_t graphemeCount(std::string_view utf8);

}  // namespace tessarine
