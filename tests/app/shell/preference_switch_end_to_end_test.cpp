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

constexpr const char* kSwitchSetpriv = "/usr/bin/setpriv";

ChildOptions switchOptions(const RunningGuard& guard) {
    ChildOptions options;
    options.environment["TESSARINE_GUARD_SOCKET"] = guard.socket();
    options.environment["TESSARINE_GUARD_EXE"] = std::string(TESSARINE_GUARD_BINARY);
    options.environment["DISPLAY"] = std::nullopt;
    options.environment["WAYLAND_DISPLAY"] = std::nullopt;
    return options;
}

// tessarine-mount asks a real protection service on its private socket to
// switch: root is refused by the client, another user with nobody to approve
// by the service, neither changing anything; without the service it is
// unavailable. An administrator's approval switches it in the self-check
// tests, where polkit and a person at its agent run.
TEST(PreferenceSwitchEndToEnd, NeitherRootNorAnUnapprovedUserSwitchesTheRealService) {
    if (::geteuid() != 0) GTEST_SKIP() << "the protection service runs as root";
    if (::access(kSwitchSetpriv, X_OK) != 0) GTEST_SKIP() << "needs setpriv";
    RunningGuard guard(TESSARINE_MOUNT_EXE, {}, {"--client-exe", guard_testing::ownExecutable()});
    ASSERT_TRUE(guard.ready()) << guard.log();
    std::optional<StorageGuardStatus> before;
    for (int attempt = 0; attempt < 500 && !(before && before->openStorageProtectionAlwaysOn); ++attempt) {
        before = guardStatus(guard);
        ::usleep(20'000);
    }
    ASSERT_TRUE(before && before->openStorageProtectionAlwaysOn) << guard.log();
    ASSERT_EQ(before->desiredEnabled, false);

    const ChildRun root = runChild(TESSARINE_MOUNT_EXE, {"--set-storage-file-protection", "on"}, switchOptions(guard));
    const ChildRun other = runChild(kSwitchSetpriv,
                                    {"--reuid=65534", "--regid=65534", "--clear-groups", TESSARINE_MOUNT_EXE,
                                     "--set-storage-file-protection", "on"},
                                    switchOptions(guard));
    for (const ChildRun& refused : {root, other}) {
        EXPECT_EQ(refused.standardOutput, "{\"error\":\"authorization_denied\"}\n") << refused.standardError;
        EXPECT_EQ(refused.status, 1);
    }
    const auto unchanged = guardStatus(guard);
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->desiredEnabled, false);
    EXPECT_EQ(unchanged->revision, before->revision);

    guard.stop();
    const ChildRun absent =
        runChild(TESSARINE_MOUNT_EXE, {"--set-storage-file-protection", "off"}, switchOptions(guard));
    EXPECT_EQ(absent.standardOutput, "{\"error\":\"unavailable\"}\n");
    EXPECT_EQ(absent.status, 1);
}

}  // namespace
}  // namespace tessarine
