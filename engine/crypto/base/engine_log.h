#pragma once

// The engine's log line: "[%s] %40s: %s%s:%d %s\n" on standard error, one
// write(2) per line, with level "E" or "W", the unit's source path, an empty
// prefix, the function, the line and the message ("Null" when there is none).

#define ENGINE_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))

void engine_log_line(char level, const char* sourcePath, const char* function, int line, const char* format, ...)
    ENGINE_PRINTF_FORMAT(5, 6);

// Level "D" lines carry what only helps a developer (library progress, probes
// that find nothing): written only while TESSARINE_ENGINE_DEBUG is set and not
// "0", so healthy operations stay quiet.
bool engine_log_debug_enabled();

// Where whole lines go instead of standard error (null: standard error
// again). A command whose standard error is the user's sets one, so that the
// engine's lines reach its log and never mix with what it tells the user.
using EngineLogWriter = void (*)(const char* line);
void engine_log_set_writer(EngineLogWriter writer);

// Writes an "E" line "Error '<code>'" and returns the code, so callers can return through it.
int engine_print_error(int code, const char* sourcePath, int line, const char* function);

#define ENGINE_LOG_ERROR(...) engine_log_line('E', __FILE__, __func__, __LINE__, __VA_ARGS__)
#define ENGINE_LOG_WARNING(...) engine_log_line('W', __FILE__, __func__, __LINE__, __VA_ARGS__)
#define ENGINE_LOG_DEBUG(...) engine_log_line('D', __FILE__, __func__, __LINE__, __VA_ARGS__)
#define ENGINE_LOG_ASSERT(text) engine_log_line('E', __FILE__, __func__, __LINE__, "Assertion! %s", text)
#define ENGINE_ERROR(code) engine_print_error((code), __FILE__, __LINE__, __func__)
