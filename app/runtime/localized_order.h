#pragma once

#include <compare>
#include <string_view>

namespace tessarine {

// The order of the current locale ignoring case: base letters and accents
// decide, "a" and "A" are equivalent. Byte order where ICU offers no collator.
// Any thread may call it.
std::weak_ordering localizedCaseInsensitiveCompare(std::string_view a, std::string_view b);

}  // namespace tessarine
