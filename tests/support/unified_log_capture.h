#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/log/unified_log.h"

namespace tessarine {

// One line the code under test wrote to the unified log.
struct UnifiedLogLine {
    std::string subsystem;
    std::string category;
    LogLevel level;
    std::string message;
};

// While one exists, lines go into it instead of syslog. Its object holds the
// tests' own unifiedLog, which takes the place of the shipped one in every
// test executable that makes a capture.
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
