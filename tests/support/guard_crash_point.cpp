#include <signal.h>

#include <cstdlib>

#include "guard/runtime/crash_point.h"

namespace tessarine {

// Dies at once (SIGKILL) when TESSARINE_GUARD_CRASH_AT names `point`: the
// tests' way to stop the service between two steps.
void storageGuardCrashPoint(std::string_view point) {
    const char* chosen = std::getenv("TESSARINE_GUARD_CRASH_AT");
    if (chosen && point == chosen) ::raise(SIGKILL);
}

}  // namespace tessarine
