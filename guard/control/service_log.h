#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine {

// `text` made safe for one line of the service's log: a backslash doubles, a
// newline reads "\n", any other control byte "\xHH". Requested paths are
// written into lines, so one event always stays one line.
std::string escapeLogText(std::string_view text);

// Lets at most `perWindow` lines of one kind through per window, so that a
// peer cannot flood the log.
class LogRateLimit {
public:
    using Clock = std::chrono::steady_clock;
    explicit LogRateLimit(size_t perWindow, Clock::duration window = std::chrono::seconds(1));
    // None when this line is held back; otherwise how many were held back
    // since the last line let through (the caller says so before its line).
    std::optional<size_t> pass(Clock::time_point now = Clock::now());

private:
    std::mutex lock_;
    size_t perWindow_;
    Clock::duration window_;
    Clock::time_point windowStart_{};
    size_t passed_ = 0;
    size_t heldBack_ = 0;
};

}  // namespace tessarine
