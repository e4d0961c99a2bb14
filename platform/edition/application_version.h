#pragma once

#include <string_view>

namespace tessarine {

// The version every deliverable of one build carries. The application
// checks that the file-system host it spawns is of its own build by it
// ("tessarinefs --version").
inline constexpr std::string_view kApplicationVersion = "1.0.0";

}  // namespace tessarine
