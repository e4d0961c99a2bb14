#pragma once

#include <string>
#include <string_view>

namespace tessarine {

// A key whose byte order is the current locale's order of the texts ignoring
// case: base letters and accents decide, "a" and "A" get equal keys. The text
// itself where ICU offers no collator. Any thread may call it.
std::string localizedCaseInsensitiveKey(std::string_view text);

}  // namespace tessarine
