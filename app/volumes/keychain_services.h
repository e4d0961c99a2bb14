#pragma once

#include <string_view>

namespace tessarine {

// The application's own lasting keychain services.
inline constexpr std::string_view kSavedPasswordService = "com.ombrix.tessarinemount.saved-password";
inline constexpr std::string_view kRestoreOnLaunchService = "com.ombrix.tessarinemount.restore-on-launch";

}  // namespace tessarine
