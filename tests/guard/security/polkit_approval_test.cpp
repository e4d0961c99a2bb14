// An administrator's approval as the shipped service asks it: the real
// polkitd, a person at polkit's text agent of a client that is not root.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/guard/control/other_user.h"
#include "tests/guard/control/running_guard.h"
#include "tests/support/system_polkit.h"

namespace tessarine::guard_testing {
namespace {

// Run as another uid by the test below (skipped otherwise): a person at this
// process's polkit agent types the administrator's password, or closes the
// agent; the switch's result is TESSARINE_POLKIT_EXPECT.
TEST(GuardPolkitClient, SwitchesProtectionWithThePersonsAnswer) {
    const char* socket = std::getenv("TESSARINE_POLKIT_SOCKET");
    const char* administrator = std::getenv("TESSARINE_POLKIT_ADMINISTRATOR");
    const char* expected = std::getenv("TESSARINE_POLKIT_EXPECT");
    if (!socket || !administrator || !expected) GTEST_SKIP() << "run as another user by the polkit test below";
    const char* password = std::getenv("TESSARINE_POLKIT_PASSWORD");
    testing::TemporaryFolder folder;
    testing::AnsweringAgent agent(folder.file("agent"), ::getpid(), administrator,
                                  password ? std::optional<std::string>(password) : std::nullopt);
    ASSERT_TRUE(agent.registered()) << agent.steps();
    const auto answer = askSwitch(socket, true, 60'000);
    ASSERT_TRUE(answer) << agent.steps();
    EXPECT_EQ(answer->result == StorageGuardControlResult::saved ? "saved" : "refused", std::string(expected))
        << agent.steps();
    EXPECT_EQ(agent.steps(), password ? "registered\nasked\nanswered\ncomplete\n" : "registered\nasked\ndeclined\n");
}

TEST_F(GuardService, AnAdministratorsAnswerThroughPolkitSwitchesProtectionForAUserAndADeclineDoesNot) {
    testing::SystemPolkit polkit;
    if (!polkit.skipReason().empty()) GTEST_SKIP() << polkit.skipReason();
    ASSERT_EQ(polkit.failure(), "");
    RunningGuard guard;
    ASSERT_TRUE(guard.ready()) << guard.log();
    const std::vector<std::string> asked = {"TESSARINE_POLKIT_SOCKET=" + guard.socket(),
                                            "TESSARINE_POLKIT_ADMINISTRATOR=" + polkit.administrator()};
    auto with = [&](std::vector<std::string> more) {
        more.insert(more.end(), asked.begin(), asked.end());
        return more;
    };

    const auto declined =
        runOwnTestAs(kUnprivilegedUid, "GuardPolkitClient.*", with({"TESSARINE_POLKIT_EXPECT=refused"}));
    EXPECT_TRUE(declined.passed) << declined.output;
    EXPECT_EQ(guardStatus(guard)->desiredEnabled, false);

    const auto approved =
        runOwnTestAs(kUnprivilegedUid, "GuardPolkitClient.*",
                     with({"TESSARINE_POLKIT_EXPECT=saved", "TESSARINE_POLKIT_PASSWORD=" + polkit.password()}));
    EXPECT_TRUE(approved.passed) << approved.output;
    const auto switched = guardStatus(guard);
    ASSERT_TRUE(switched);
    EXPECT_EQ(switched->desiredEnabled, true);
    EXPECT_EQ(switched->appliedEnabled, true);

    // Kept across a restart, which brings a new instance.
    guard.stop();
    guard.launch();
    ASSERT_TRUE(guard.ready()) << guard.log();
    const auto restarted = guardStatus(guard);
    ASSERT_TRUE(restarted);
    EXPECT_NE(restarted->instance, switched->instance);
    EXPECT_EQ(restarted->desiredEnabled, true);
    EXPECT_EQ(restarted->appliedEnabled, true);
}

}  // namespace
}  // namespace tessarine::guard_testing
