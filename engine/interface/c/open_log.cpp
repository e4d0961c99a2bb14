#include "engine/interface/c/open_log.h"

#include <cstdarg>
#include <cstdio>

#include "engine/interface/c/call_frame.h"

namespace tessarine::bridge {

void openLog(LogLevel level, const char* format, ...) noexcept {
    ErrnoKeeper keepErrno;
    char line[1024];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length < 0) return;
    try {
        unifiedLog(kEngineLogSubsystem, kOpenLogCategory, level, line);
    } catch (...) {
        // A lost log line never fails the call that wrote it.
    }
}

}  // namespace tessarine::bridge
