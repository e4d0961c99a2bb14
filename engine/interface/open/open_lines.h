#pragma once

#include <cstdint>

namespace tessarine::bridge {

// Lines of the running open (this thread's trace).
void logOpeningOptions(bool writable, bool keyFiles, bool backup, bool privateKeys) noexcept;
// One engine call of the open: its return and the I/O error number (-1: not available).
void logEngineStep(const char* step, int32_t engineReturn, int32_t ioErrno) noexcept;

}  // namespace tessarine::bridge
