/*
 * Formats a library message in full, trims its end and passes it on as one engine log line, with
 * errno saved on entry for the perror text and put back at the end.
 */
#include "engine/fsdrivers/ntfs/ntfs_log_route.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/crypto/base/engine_log.h"

void ntfs_route_log_message(const char* function, const char* file, int line, u32 level, const char* format,
                            va_list args) {
    const int error = errno;
    const bool failure = level & (NTFS_LOG_LEVEL_ERROR | NTFS_LOG_LEVEL_PERROR | NTFS_LOG_LEVEL_CRITICAL);
    if (!format || (!failure && !engine_log_debug_enabled())) return;
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures. It uses a copy because formatting consumes the argument list,
    // which the second pass still needs.
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string message(length > 0 ? size_t(length) : 0, '\0');
    if (length > 0) std::vsnprintf(message.data(), message.size() + 1, format, args);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    if (level & NTFS_LOG_LEVEL_PERROR) message += std::string(": ") + std::strerror(error);
    engine_log_line(failure ? 'E' : 'D', file ? file : "libntfs-3g", function ? function : "", line, "%s",
                    message.c_str());
    errno = error;
}
