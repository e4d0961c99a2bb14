/*
 * Reads the command line from left to right into one options object, or gives nothing after
 * printing the usage to standard error. An option named in kValueOptions first takes the next
 * argument as its value, and then the chain of comparisons stores it. A repeated single option
 * keeps its last value, while a repeated list option adds an entry.
 */
#include "guard/daemon/storage_guard_daemon_options.h"

#include <chrono>
#include <cstdlib>
#include <set>

#include "platform/text/decimal_number.h"

namespace tessarine {
namespace {

constexpr const char* kUsage =
    "usage: tessarine-guard [--socket PATH] [--state-dir DIR] [--client-exe PATH]... [--mount-root DIR]...\n"
    "                       [--closed-storage-root DIR]... [--idle-timeout SECONDS] [--ready-fd N]\n"
    "                       [--log-stderr] [--release-all]\n"
    "       tessarine-guard --help | --version\n"
    "The storage protection service, run as root (scripts/run starts it, or systemctl start tessarine-guard).\n";

// A new option with a value needs an entry here as well as its branch below. Without the entry its
// branch would see an empty value, and the value itself would be read as the next option.
const std::set<std::string> kValueOptions = {
    "--socket", "--state-dir", "--client-exe", "--mount-root", "--closed-storage-root", "--idle-timeout", "--ready-fd"};

std::optional<StorageGuardDaemonOptions> usageError() {
    printStorageGuardUsage(stderr);
    return std::nullopt;
}

}  // namespace

void printStorageGuardUsage(std::FILE* stream) { std::fputs(kUsage, stream); }

std::optional<StorageGuardDaemonOptions> parseStorageGuardDaemonOptions(int argc, char** argv) {
    StorageGuardDaemonOptions options;
    StorageGuardControlConfiguration& configuration = options.configuration;
    bool clientGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        std::string value;
        if (kValueOptions.contains(argument)) {
            if (i + 1 >= argc) return usageError();
            // The next argument is taken whatever it looks like: "--socket --log-stderr" makes
            // "--log-stderr" the socket path and leaves logging unchanged.
            value = argv[++i];
        }
        if (argument == "--socket") {
            configuration.socketPath = value;
        } else if (argument == "--state-dir") {
            configuration.stateDirectory = value;
        } else if (argument == "--client-exe") {
            // The first --client-exe drops the clients the configuration starts with, and later
            // ones add to the list: given twice, exactly those two remain.
            if (!clientGiven) configuration.clientExecutables.clear();
            clientGiven = true;
            configuration.clientExecutables.push_back(value);
        } else if (argument == "--mount-root") {
            if (!value.starts_with("/")) return usageError();
            options.mountRoots.push_back(value);
        } else if (argument == "--closed-storage-root") {
            if (!value.starts_with("/")) return usageError();
            options.closedScope.roots.push_back(value);
        } else if (argument == "--idle-timeout") {
            // atoi gives 0 for text without a leading number, so "abc" is refused together with 0
            // and negative values.
            const int seconds = std::atoi(value.c_str());
            if (seconds <= 0) return usageError();
            configuration.limits.idleTimeout = std::chrono::seconds(seconds);
        } else if (argument == "--ready-fd") {
            const std::optional<int> fd = descriptorNumber(value);
            if (!fd) {
                std::fprintf(stderr, "tessarine-guard: --ready-fd takes a descriptor number, not \"%s\"\n",
                             value.c_str());
                return usageError();
            }
            options.readyFd = *fd;
        } else if (argument == "--release-all") {
            options.releaseAll = true;
        } else if (argument == "--log-stderr") {
            options.logToStandardError = true;
        } else {
            return usageError();
        }
    }
    return options;
}

}  // namespace tessarine
