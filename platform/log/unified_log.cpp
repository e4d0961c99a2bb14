#include "platform/log/unified_log.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace tessarine {
namespace {
constexpr const char* kLogSocket = "/dev/log";  // where the C library sends

int syslogPriority(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return LOG_DEBUG;
        case LogLevel::info:
            return LOG_INFO;
        case LogLevel::notice:
            return LOG_NOTICE;
        case LogLevel::error:
            return LOG_ERR;
        case LogLevel::fault:
            return LOG_CRIT;
    }
    return LOG_NOTICE;
}

// Without a log daemon's socket the C library tries to connect for every line
// and then drops it: the socket is looked for at most once a second instead.
bool logSocketPresent() {
    static std::atomic<int64_t> nextLook{0};
    static std::atomic<bool> present{true};
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    if (now >= nextLook.load(std::memory_order_relaxed)) {
        nextLook.store(now + 1000, std::memory_order_relaxed);
        present.store(::access(kLogSocket, F_OK) == 0, std::memory_order_relaxed);
    }
    return present.load(std::memory_order_relaxed);
}

}  // namespace

void unifiedLog(std::string_view subsystem, std::string_view category, LogLevel level, std::string_view message) {
    if (!logSocketPresent()) return;
    syslog(syslogPriority(level), "[%.*s:%.*s] %.*s", static_cast<int>(subsystem.size()), subsystem.data(),
           static_cast<int>(category.size()), category.data(), static_cast<int>(message.size()), message.data());
}

}  // namespace tessarine
