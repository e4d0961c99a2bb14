/*
 * Builds one log line in memory and hands it over whole, either to the installed writer or to
 * standard error. engine_log_line drops unwanted debug lines, formats the message into a temporary
 * cDualString and passes its narrow text on for layout. The writer pointer is the only state
 * shared between calls.
 */
#include "engine/crypto/base/engine_log.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/crypto/base/dual_string.h"
#include "platform/files/write_all.h"

namespace {

std::atomic<EngineLogWriter> lineWriter{nullptr};

void writeWholeLine(const std::string& text) {
    // Loaded once, so the pointer tested is the one called even if another thread replaces it. The
    // writer gets the line with its newline, and the pointer ends with this call.
    if (EngineLogWriter writer = lineWriter.load()) return writer(text.c_str());
    // One write per line keeps lines from different threads apart; a line
    // stderr cannot take is dropped.
    (void)tessarine::writeAll(STDERR_FILENO, text.data(), text.size());
}

void writeLine(char level, const char* sourcePath, const char* function, int line, const char* message) {
    // "[%s] %40s: %s%s:%d %s\n" with an always-empty prefix.
    std::string path(sourcePath);
    std::string text = std::string("[") + level + "] ";
    // Right-aligns the path: 33 characters get 7 spaces, while 40 or more are written uncut.
    if (path.size() < 40) text.append(40 - path.size(), ' ');
    text += path + ": " + function + ":" + std::to_string(line) + " " + (message ? message : "Null") + "\n";
    writeWholeLine(text);
}

}  // namespace

void engine_log_set_writer(EngineLogWriter writer) { lineWriter.store(writer); }

bool engine_log_debug_enabled() {
    const char* setting = std::getenv("TESSARINE_ENGINE_DEBUG");
    return setting && *setting && std::strcmp(setting, "0") != 0;
}

void engine_log_line(char level, const char* sourcePath, const char* function, int line, const char* format, ...) {
    if (level == 'D' && !engine_log_debug_enabled()) return;
    cDualString message;
    if (format) {
        va_list args;
        va_start(args, format);
        // The result is ignored because it is also null when only the wide part failed; narrow()
        // is what gets logged.
        message.formatV(format, args);
        va_end(args);
    }
    writeLine(level, sourcePath, function, line, message.narrow());
}

int engine_print_error(int code, const char* sourcePath, int line, const char* function) {
    engine_log_line('E', sourcePath, function, line, "Error '%d'", code);
    return code;
}
