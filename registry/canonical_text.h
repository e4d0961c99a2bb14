#pragma once

#include <string_view>

namespace tessarine {

// Whether two UTF-8 strings are the same Unicode text under canonical
// equivalence (equal after NFC). Text that is not valid UTF-8 is equal only to
// the same bytes.
bool canonicallyEquivalent(std::string_view first, std::string_view second);

}  // namespace tessarine
