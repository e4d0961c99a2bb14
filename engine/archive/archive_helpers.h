#pragma once

#include <cstdint>

#include "engine/crypto/base/engine_log.h"

// Small helpers the archive's files share.

// value rounded up to a multiple of unit (unit above 0).
constexpr uint64_t roundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// Logs code as an error of the named function at the caller's file and the
// given line; returns code.
inline int logged(int code, const char* function, int line, const char* file = __builtin_FILE()) {
    return engine_print_error(code, file, line, function);
}
