// The console check against dbusmock's logind on a private bus that stands
// for the system bus.

#include <gtest/gtest.h>
#include <unistd.h>

#include <stop_token>

#include <QCoro/QCoroTask>

#include "app/settings/console_session.h"
#include "tests/support/mock_system_bus.h"

namespace tessarine {
namespace {

// Puts sessions and seats into a mocked logind and asks whether the current user holds the active
// session on seat0. Both forms of the question are used, the awaited isConsoleSessionActive and
// consoleSessionIsActiveBlocking. A test has to start the logind template before it adds sessions,
// and what it adds stays for the rest of that test.
constexpr const char* kLoginName = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";

class ConsoleSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A machine that cannot provide the mock bus skips the test; a bus that should have worked
        // but did not start fails it.
        if (!bus.skipReason().empty()) GTEST_SKIP() << bus.skipReason();
        ASSERT_TRUE(bus.failure().empty()) << bus.failure();
    }

    void startLogind() { ASSERT_TRUE(bus.startTemplate("logind", kLoginName)); }

    void addSession(const std::string& id, const std::string& seat, uint32_t uid, bool active) {
        // Arguments go to the mock as text, so the user id carries its D-Bus type in front, as in
        // "uint32 1000". A result of 0 means that the call succeeded.
        ASSERT_EQ(bus.call(kLoginName, kLoginPath, "org.freedesktop.DBus.Mock.AddSession",
                           {id, seat, "uint32 " + std::to_string(uid), "someone", active ? "true" : "false"}),
                  0);
    }

    testing::MockSystemBus bus;
};

TEST_F(ConsoleSessionTest, OwnActiveSessionOnSeat0IsTheConsole) {
    startLogind();
    addSession("c1", "seat0", static_cast<uint32_t>(::getuid()), true);
    EXPECT_TRUE(QCoro::waitFor(isConsoleSessionActive()));
}

TEST_F(ConsoleSessionTest, AStoppedCallerStillGetsTheAnswer) {
    startLogind();
    addSession("c1", "seat0", static_cast<uint32_t>(::getuid()), true);
    std::stop_source caller;
    auto ask = [&caller]() -> QCoro::Task<bool> {
        caller.request_stop();
        co_return co_await isConsoleSessionActive();
    };
    EXPECT_TRUE(QCoro::waitFor(ask()));
}

TEST_F(ConsoleSessionTest, AnotherUsersSessionIsNot) {
    startLogind();
    // Active and on seat0, but with a user id that differs from the caller's, so ownership alone
    // decides.
    addSession("c1", "seat0", static_cast<uint32_t>(::getuid()) + 1000, true);
    EXPECT_FALSE(QCoro::waitFor(isConsoleSessionActive()));
}

TEST_F(ConsoleSessionTest, NoSeatNoSessionAndNoLogindAreNot) {
    // Asked before logind is started: a missing service gives a plain no, not an error. The steps
    // below then add one thing at a time, and their order matters because the mock keeps what it
    // was given.
    EXPECT_FALSE(consoleSessionIsActiveBlocking());
    startLogind();
    EXPECT_FALSE(consoleSessionIsActiveBlocking());
    // The user's session is on another seat.
    addSession("c2", "seat1", static_cast<uint32_t>(::getuid()), true);
    EXPECT_FALSE(consoleSessionIsActiveBlocking());
    // A seat0 without an active session.
    ASSERT_EQ(bus.call(kLoginName, kLoginPath, "org.freedesktop.DBus.Mock.AddSeat", {"seat0"}), 0);
    EXPECT_FALSE(consoleSessionIsActiveBlocking());
}

TEST_F(ConsoleSessionTest, NoBusAtAllIsNot) {
    // Points at a socket that does not exist, so the connection itself fails, unlike the case
    // above where the bus works but has no logind.
    testing::ScopedEnvironment nowhere("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tessarine-bus");
    EXPECT_FALSE(consoleSessionIsActiveBlocking());
}

}  // namespace
}  // namespace tessarine
