#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/app/shell/child_process.h"
#include "tests/guard/control/running_guard.h"

namespace tessarine {
namespace {

using guard_testing::guardStatus;
using guard_testing::RunningGuard;
using testing::ChildOptions;
using testing::ChildRun;
using testing::runChild;

constexpr const char* kSwitchPython = "/usr/bin/python3";
constexpr const char* kSwitchSetpriv = "/usr/bin/setpriv";

ChildOptions switchOptions(const RunningGuard& guard) {
    ChildOptions options;
    options.environment["TESSARINE_GUARD_SOCKET"] = guard.socket();
    options.environment["TESSARINE_GUARD_EXE"] = std::string(TESSARINE_GUARD_BINARY);
    options.environment["DISPLAY"] = std::nullopt;
    options.environment["WAYLAND_DISPLAY"] = std::nullopt;
    return options;
}

// The printed status as python's own JSON reader sees it: "<desiredEnabled> <revision>".
std::string decodedByPython(const std::string& line) {
    const ChildRun python =
        runChild(kSwitchPython,
                 {"-c", "import json,sys; s=json.loads(sys.stdin.read()); print(s['desiredEnabled'], s['revision'])"},
                 ChildOptions{{}, line});
    EXPECT_EQ(python.status, 0) << python.standardError;
    return python.standardOutput;
}

// tessarine-mount switches a real protection service on its private socket:
// as root it is the administrator; as another user it is refused by the
// client before anything changes; without the service it is unavailable.
TEST(PreferenceSwitchEndToEnd, SwitchesTheRealServiceOnlyAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "the protection service runs as root";
    if (::access(kSwitchPython, X_OK) != 0 || ::access(kSwitchSetpriv, X_OK) != 0)
        GTEST_SKIP() << "needs python3 and setpriv";
    RunningGuard guard(TESSARINE_MOUNT_EXE, {}, {"--client-exe", guard_testing::ownExecutable()});
    ASSERT_TRUE(guard.ready()) << guard.log();
    std::optional<StorageGuardStatus> before;
    for (int attempt = 0; attempt < 500 && !(before && before->openStorageProtectionAlwaysOn); ++attempt) {
        before = guardStatus(guard);
        ::usleep(20'000);
    }
    ASSERT_TRUE(before && before->openStorageProtectionAlwaysOn) << guard.log();
    ASSERT_EQ(before->desiredEnabled, false);

    const ChildRun on = runChild(TESSARINE_MOUNT_EXE, {"--set-storage-file-protection", "on"}, switchOptions(guard));
    EXPECT_EQ(on.status, 0) << on.standardOutput << on.standardError;
    EXPECT_EQ(std::count(on.standardOutput.begin(), on.standardOutput.end(), '\n'), 1);
    EXPECT_EQ(decodedByPython(on.standardOutput), "True " + std::to_string(before->revision + 1) + "\n");
    const auto switched = guardStatus(guard);
    ASSERT_TRUE(switched);
    EXPECT_EQ(switched->desiredEnabled, true);

    const ChildRun other = runChild(kSwitchSetpriv,
                                    {"--reuid=65534", "--regid=65534", "--clear-groups", TESSARINE_MOUNT_EXE,
                                     "--set-storage-file-protection", "off"},
                                    switchOptions(guard));
    EXPECT_EQ(other.standardOutput, "{\"error\":\"authorization_denied\"}\n") << other.standardError;
    EXPECT_EQ(other.status, 1);
    const auto unchanged = guardStatus(guard);
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->desiredEnabled, true);
    EXPECT_EQ(unchanged->revision, switched->revision);

    guard.stop();
    const ChildRun absent =
        runChild(TESSARINE_MOUNT_EXE, {"--set-storage-file-protection", "off"}, switchOptions(guard));
    EXPECT_EQ(absent.standardOutput, "{\"error\":\"unavailable\"}\n");
    EXPECT_EQ(absent.status, 1);
}

}  // namespace
}  // namespace tessarine
