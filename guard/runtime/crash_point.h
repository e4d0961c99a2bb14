#pragma once

#include <string_view>

namespace tessarine {

// A named point between two steps of a change the service journals, where
// a crash must leave nothing behind that a restart does not undo. The
// service passes on; the tests' build of it can be asked to die there.
void storageGuardCrashPoint(std::string_view point);

}  // namespace tessarine
