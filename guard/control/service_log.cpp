/*
 * Escapes text for the log and limits lines per window, counting those held back so the next one
 * let through can report them.
 */
#include "guard/control/service_log.h"

#include <cstdio>

namespace tessarine {

std::string escapeLogText(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char character : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes;
        // unsigned, UTF-8 text goes through unchanged.
        const auto byte = static_cast<unsigned char>(character);
        if (character == '\\') {
            escaped += "\\\\";
        } else if (character == '\n') {
            escaped += "\\n";
        } else if (byte < 0x20 || byte == 0x7f) {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02x", byte);
            escaped += code;
        } else {
            escaped += character;
        }
    }
    return escaped;
}

LogRateLimit::LogRateLimit(size_t perWindow, Clock::duration window) : perWindow_(perWindow), window_(window) {}

std::optional<size_t> LogRateLimit::pass(Clock::time_point now) {
    std::lock_guard guard(lock_);
    // A window opens with the first line let through, not at fixed ticks.
    if (passed_ == 0 || now - windowStart_ >= window_) {
        windowStart_ = now;
        passed_ = 0;
    }
    if (passed_ >= perWindow_) {
        ++heldBack_;
        return std::nullopt;
    }
    ++passed_;
    // With two lines per window and five arriving, three are held back; the next window's first
    // line returns 3, its second 0.
    const size_t heldBack = heldBack_;
    heldBack_ = 0;
    return heldBack;
}

}  // namespace tessarine
