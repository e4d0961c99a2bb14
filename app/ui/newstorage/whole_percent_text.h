#pragma once

#include <string>

namespace tessarine {

// `fraction` (0 to 1) as a whole percentage in the locale's own pattern,
// "42%" in en_US and "42 %" in fr_FR; never a fraction digit.
std::string wholePercentText(double fraction, const std::string& localeName);

}  // namespace tessarine
