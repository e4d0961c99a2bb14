#pragma once

#include <string>

namespace tessarine {

// The order file browsers use for names: case-insensitive, digit runs by
// value, in the current locale (the root order for C and POSIX). Without any
// ICU collator, byte order stands in.

// Whether `a` sorts before `b`.
bool localizedStandardLess(const std::string& a, const std::string& b);

// A key whose byte order is that order of the text, for sorting many names.
std::string localizedStandardSortKey(const std::string& text);

}  // namespace tessarine
