#pragma once

#include <cstdarg>

#include "engine/fsdrivers/ntfs/ntfs_headers.h"

// Writes one libntfs-3g message as an engine log line, never to standard
// output: errors and critical messages as "E" lines (a perror message ends with
// the text of errno), everything else (progress, information, warnings about
// the checks the library skips) at debug level. Keeps errno.
void ntfs_route_log_message(const char* function, const char* file, int line, u32 level, const char* format,
                            va_list args) __attribute__((format(printf, 5, 0)));
