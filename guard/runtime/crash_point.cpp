#include "guard/runtime/crash_point.h"

namespace tessarine {

// Alone in its file: the tests' build of the service defines its own.
void storageGuardCrashPoint(std::string_view) {}

}  // namespace tessarine
