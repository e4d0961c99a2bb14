#pragma once

#include <string>
#include <string_view>

namespace tessarine::fskit {

// The file-system module's log: every line goes to the unified log
// (subsystem "com.ombrix.tessarinemount", category "fs") and is appended to
// ${XDG_STATE_HOME:-~/.local/state}/tessarine/TessarineFS.log as
// "HH:mm:ss.SSS [pid] message", unless TESSARINEFS_FILE_LOG is "0". Any thread;
// never waits for the file.
void fsLog(std::string_view message);

// A line that names paths, names or I/O ranges inside a storage: written only
// when TESSARINEFS_DEBUG_LOG is "1" (at the debug level).
void fsDebugLog(std::string_view message);
bool fsDebugLogEnabled();

// The file the log appends to (whether or not it is switched on), in this
// user's state folder; empty without a home.
std::string fsLogFilePath();

// Waits until every queued line is in the file (before the process exits).
void fsLogDrain();

}  // namespace tessarine::fskit
