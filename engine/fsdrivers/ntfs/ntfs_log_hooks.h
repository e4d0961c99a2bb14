#pragma once

#include "engine/fsdrivers/ntfs/ntfs_headers.h"

// libntfs-3g reports the causes of a refused mount only in its log. This
// handler records them into the thread's failure scope (MFT record integrity,
// MFT read failures, a refused journal) and then writes the message into the
// engine log (ntfs_route_log_message).
int ntfs_recording_log_handler(const char* function, const char* file, int line, u32 level, void* data,
                               const char* format, va_list args) __attribute__((format(printf, 6, 0)));

// Installs the handler and makes sure the levels it records from are enabled.
void ntfs_install_recording_log_handler();
