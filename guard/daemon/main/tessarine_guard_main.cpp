// tessarine-guard: the protection service, run as root.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "guard/daemon/storage_guard_daemon.h"
#include "guard/daemon/storage_guard_daemon_options.h"
#include "guard/protocol/guard_version.h"
#include "guard/runtime/read_probe.h"
#include "platform/thread/main_thread.h"

using namespace tessarine;

// Picks one of four jobs from the arguments: a read probe, the usage text, the version line, or
// the service itself. The first three return before any daemon object exists, and only the last
// registers the main thread, parses the options and lets run() give the exit status.
int main(int argc, char** argv) {
    // A short-lived child of the service, run as a requesting user.
    if (argc > 1 && std::string(argv[1]) == "--probe-read") {
        const auto probe = parseReadProbeArguments(std::vector<std::string>(argv + 2, argv + argc));
        return probe ? runReadProbe(probe->first, probe->second) : 2;
    }
    // Only a lone --help is answered here: with a second argument it reaches the option parser,
    // which refuses it with status 2.
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        printStorageGuardUsage(stdout);
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::puts(storageGuardVersionLine(storageGuardBuildVersion()).c_str());
        return 0;
    }
    MainThread::registerCurrent();
    std::optional<StorageGuardDaemonOptions> options = parseStorageGuardDaemonOptions(argc, argv);
    if (!options) return 2;
    StorageGuardDaemon daemon(std::move(*options));
    return daemon.run();
}
