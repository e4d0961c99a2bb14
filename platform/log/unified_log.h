#pragma once

#include <string_view>

namespace tessarine {

enum class LogLevel { debug, info, notice, error, fault };

// Writes a line to syslog(3). The subsystem ("com.ombrix.tessarinemount.engine")
// and the category ("tvc-open") name where it comes from.
void unifiedLog(std::string_view subsystem, std::string_view category, LogLevel level, std::string_view message);

}  // namespace tessarine
