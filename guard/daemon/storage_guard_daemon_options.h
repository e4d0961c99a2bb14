#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "guard/control/control_server.h"
#include "guard/runtime/mounted_runtime.h"

namespace tessarine {

// What the service's command line sets.
struct StorageGuardDaemonOptions {
    StorageGuardControlConfiguration configuration;
    int readyFd = -1;
    bool releaseAll = false;
    bool logToStandardError = false;
    std::vector<std::string> mountRoots;
    // Where closed storages are protected: every local file system unless
    // folders are named (a test's own, so that it flags no other storage).
    StorageGuardClosedStorageScope closedScope;
};

void printStorageGuardUsage(std::FILE* stream);

// None once the usage (and what was wrong) went to standard error: the
// process then exits with status 2.
std::optional<StorageGuardDaemonOptions> parseStorageGuardDaemonOptions(int argc, char** argv);

}  // namespace tessarine
