#pragma once

#include "engine/crypto/base/engine_log.h"
#include "platform/log/unified_log.h"

namespace tessarine::bridge {

inline constexpr const char* kEngineLogSubsystem = "com.ombrix.tessarinemount.engine";
inline constexpr const char* kOpenLogCategory = "tvc-open";

// One structured line in the engine's "tvc-open" category; errno is kept and
// nothing escapes.
void openLog(LogLevel level, const char* format, ...) noexcept ENGINE_PRINTF_FORMAT(2, 3);

}  // namespace tessarine::bridge
