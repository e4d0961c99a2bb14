#pragma once

#include <string_view>

namespace tessarine::fsextension {

// Whether two names are the same text under Unicode canonical equivalence
// (case-sensitive). Bytes that are not valid UTF-8 compare as bytes.
bool canonicallyEqual(std::string_view a, std::string_view b);

}  // namespace tessarine::fsextension
