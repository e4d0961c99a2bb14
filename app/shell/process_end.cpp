#include "app/shell/process_end.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "app/shell/command_line_password.h"

namespace tessarine {
namespace {

std::mutex& outputMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

void printLine(std::string_view text) {
    std::lock_guard lock(outputMutex());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

void printLineFlushed(std::string_view text) {
    std::lock_guard lock(outputMutex());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void writeStandardError(std::string_view text) {
    std::lock_guard lock(outputMutex());
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void endProcess(int status) {
    restoreTerminalAfterPrompt();
    {
        std::lock_guard lock(outputMutex());
        std::fflush(stdout);
        std::fflush(stderr);
    }
    // Other threads may still run (the event loop, pools, queues): nothing
    // global is torn down under them.
    ::_exit(status);
}

}  // namespace tessarine
