#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessarine {

enum class LogLevel { debug, info, notice, error, fault };

// One line of the unified log: a subsystem ("com.ombrix.tessarinemount.engine")
// and a category ("tvc-open") name where it comes from.
struct UnifiedLogLine {
    std::string subsystem;
    std::string category;
    LogLevel level;
    std::string message;
};

// Writes a line to syslog(3), or to the active capture in tests.
void unifiedLog(std::string_view subsystem, std::string_view category, LogLevel level, std::string_view message);

// While one exists, lines go into it instead of syslog.
class UnifiedLogCapture {
public:
    UnifiedLogCapture();
    ~UnifiedLogCapture();
    UnifiedLogCapture(const UnifiedLogCapture&) = delete;
    UnifiedLogCapture& operator=(const UnifiedLogCapture&) = delete;

    std::vector<UnifiedLogLine> lines() const;
    std::vector<std::string> messages(std::string_view category = {}) const;

private:
    friend void unifiedLog(std::string_view, std::string_view, LogLevel, std::string_view);
    UnifiedLogCapture* previous_;
    std::vector<UnifiedLogLine> lines_;
};

}  // namespace tessarine
