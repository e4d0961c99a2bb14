#pragma once

#include <optional>
#include <string>

namespace tessarine {

// The X server's idle time through XScreenSaverQueryInfo; none when the
// display cannot be opened or lacks the extension. Blocking.
std::optional<double> xScreenSaverIdleSeconds(const std::string& display);

}  // namespace tessarine
