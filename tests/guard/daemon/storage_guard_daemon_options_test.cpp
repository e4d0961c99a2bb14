/*
 * Runs the guard's command-line parser on argument lists built in memory, without starting a
 * service. Accepted lists are checked field by field, and refused ones must give no options and
 * print the usage on standard error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "guard/daemon/storage_guard_daemon_options.h"

namespace tessarine {
namespace {

// Takes the list by value because argv needs writable strings that live through the call. The
// program name goes in before any pointer is taken, as an insertion can move the strings. An empty
// list thus gives an argc of 1.
std::optional<StorageGuardDaemonOptions> parsedOptions(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "tessarine-guard");
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    return parseStorageGuardDaemonOptions(int(argv.size()), argv.data());
}

TEST(StorageGuardDaemonOptions, TakeEveryOptionAndKeepTheDefaultsOfTheOthers) {
    const std::optional<StorageGuardDaemonOptions> none = parsedOptions({});
    ASSERT_TRUE(none);
    const StorageGuardControlConfiguration defaults;
    EXPECT_EQ(none->configuration.socketPath, defaults.socketPath);
    EXPECT_EQ(none->configuration.stateDirectory, defaults.stateDirectory);
    EXPECT_EQ(none->configuration.clientExecutables, defaults.clientExecutables);
    EXPECT_EQ(none->readyFd, -1);
    EXPECT_FALSE(none->releaseAll);
    EXPECT_FALSE(none->logToStandardError);

    // A given --client-exe replaces the default list rather than joining it.
    const std::optional<StorageGuardDaemonOptions> all =
        parsedOptions({"--socket", "/run/t/c.sock", "--state-dir", "/var/t", "--client-exe", "/opt/a", "--client-exe",
                       "/opt/b", "--mount-root", "/m", "--closed-storage-root", "/c", "--idle-timeout", "7",
                       "--ready-fd", "5", "--log-stderr", "--release-all"});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->configuration.socketPath, "/run/t/c.sock");
    EXPECT_EQ(all->configuration.stateDirectory, "/var/t");
    // A repeated option adds to the list in the order given.
    EXPECT_EQ(all->configuration.clientExecutables, (std::vector<std::string>{"/opt/a", "/opt/b"}));
    EXPECT_EQ(all->mountRoots, std::vector<std::string>{"/m"});
    EXPECT_EQ(all->closedScope.roots, std::vector<std::string>{"/c"});
    EXPECT_EQ(all->configuration.limits.idleTimeout, std::chrono::seconds(7));
    EXPECT_EQ(all->readyFd, 5);
    EXPECT_TRUE(all->logToStandardError);
    EXPECT_TRUE(all->releaseAll);
}

TEST(StorageGuardDaemonOptions, RefuseWithTheUsageOnStandardError) {
    struct Refused {
        std::vector<std::string> arguments;
        std::string said;  // besides the usage
    };
    // Besides an unknown option, these cover --help, which yields no options even beside a valid
    // one, --socket as the last word with no value, relative roots, an idle timeout of zero and a
    // descriptor that is not a number.
    const Refused cases[] = {
        {{"--bogus"}, ""},
        {{"--help", "--log-stderr"}, ""},
        {{"--log-stderr", "--socket"}, ""},
        {{"--mount-root", "relative/root"}, ""},
        {{"--closed-storage-root", "relative/root"}, ""},
        {{"--idle-timeout", "0"}, ""},
        {{"--ready-fd", "three"}, "tessarine-guard: --ready-fd takes a descriptor number, not \"three\"\n"},
    };
    for (const Refused& refused : cases) {
        SCOPED_TRACE(refused.arguments.front());
        // Capture has to begin before the parse and be collected in the same round, since the next
        // round starts a new one.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(parsedOptions(refused.arguments));
        const std::string error = testing::internal::GetCapturedStderr();
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. Where `said` is empty, the usage must come first with nothing before it; the rest
        // of the usage text is not compared.
        EXPECT_EQ(error.rfind(refused.said + "usage: tessarine-guard [--socket PATH]", 0), 0u) << error;
    }
}

}  // namespace
}  // namespace tessarine
