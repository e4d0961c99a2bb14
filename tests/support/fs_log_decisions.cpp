#include "tests/support/fs_log_decisions.h"

#include <unistd.h>

#include <mutex>
#include <optional>

#include "platform/fskit/fs_log.h"
#include "platform/fskit/fs_log_file.h"

namespace tessarine::fskit {
namespace {

// Held across each write, so that no line goes to a descriptor being closed.
std::mutex decisionsMutex;
std::optional<int> handle;
std::optional<bool> debugSwitch;

}  // namespace

// Linked ahead of the libraries by the test executables that use them, so the
// shipped definitions are never pulled in.
void writeFsLogLine(std::string_view line) {
    std::lock_guard lock(decisionsMutex);
    if (!handle) handle = openFsLogFile();
    if (*handle < 0) return;
    ssize_t ignored = write(*handle, line.data(), line.size());
    (void)ignored;
}

bool fsDebugLogEnabled() {
    std::lock_guard lock(decisionsMutex);
    if (!debugSwitch) debugSwitch = fsDebugLogRequested();
    return *debugSwitch;
}

void forgetFsLogDecisions() {
    fsLogDrain();
    std::lock_guard lock(decisionsMutex);
    if (handle && *handle >= 0) close(*handle);
    handle.reset();
    debugSwitch.reset();
}

}  // namespace tessarine::fskit
