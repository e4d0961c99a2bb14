// The once-per-process decisions alone in this file: a test executable that
// defines its own never pulls this object from the library.
#include "platform/fskit/fs_log_file.h"

#include <unistd.h>

#include "platform/fskit/fs_log.h"

namespace tessarine::fskit {

void writeFsLogLine(std::string_view line) {
    static const int handle = openFsLogFile();
    if (handle < 0) return;
    // One write per line.
    ssize_t ignored = write(handle, line.data(), line.size());
    (void)ignored;
}

bool fsDebugLogEnabled() {
    static const bool enabled = fsDebugLogRequested();
    return enabled;
}

}  // namespace tessarine::fskit
