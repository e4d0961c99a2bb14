#pragma once

#include <string>
#include <string_view>

namespace tessarine::fsextension {

// A name or path as the volume compares it without regard to letter case:
// full Unicode lower-casing in the root locale, then canonical composition
// (NFC). Text that is not valid UTF-8 is answered unchanged.
std::string foldedName(std::string_view text);

// Whether `a` sorts before `b` in enumeration order: code-point order of the
// folded names (UTF-8 byte order is code-point order).
bool foldedNameLess(const std::string& foldedA, const std::string& foldedB);

}  // namespace tessarine::fsextension
