#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessarine::TVCNativeMountNames {

inline constexpr int maximumVolumes = 32;

// The directory names to try, in order, for the volumes of one image, as the
// file route names its mount folders: base, then base + " (i)" for i from 2 up
// to 32, stopping before the first name longer than 255 bytes. EINVAL for an
// empty base, "." or "..", or one holding "/" or a zero byte; ENAMETOOLONG
// when not even the first name fits.
std::vector<std::string> components(std::string_view base);

}  // namespace tessarine::TVCNativeMountNames
