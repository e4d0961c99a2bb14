#pragma once

// The decisions behind the file-system module's log, made once per process
// from the environment: the file its lines go to and the debug switch.
// fs_log_file.cpp alone defines writeFsLogLine and fsDebugLogEnabled, so that
// test executables can link ones that decide again
// (tests/support/fs_log_decisions.h).

#include <string_view>

namespace tessarine::fskit {

// The log file opened for appending as the environment says; -1 when
// TESSARINEFS_FILE_LOG is "0", without a home, or when it cannot be opened.
int openFsLogFile();

// Whether TESSARINEFS_DEBUG_LOG is "1".
bool fsDebugLogRequested();

// Appends one finished line to the file opened at the first line. Only on the
// log's file queue; errors are not reported.
void writeFsLogLine(std::string_view line);

}  // namespace tessarine::fskit
