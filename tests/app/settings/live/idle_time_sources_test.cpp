// The idle time from each of its sources: Mutter and logind mocked on private
// buses, XScreenSaver on a private X server.

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include <chrono>
#include <thread>

#include "app/settings/live/idle_time_sources.h"
#include "app/settings/live/x_screen_saver_idle.h"
#include "tests/app/settings/live/mock_desktop_buses.h"
#include "tests/support/private_x_display.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/shell_command.h"

namespace tessarine {
namespace {

using Bus = testing::MockDesktopBuses::Bus;

const QString kIdleLogind = "org.freedesktop.login1";
const QString kIdleSession = "/org/freedesktop/login1/session/c1";
const QString kMutter = "org.gnome.Mutter.IdleMonitor";
const QString kMutterPath = "/org/gnome/Mutter/IdleMonitor/Core";

// Counts from the epoch on the wall clock, because logind states IdleSinceHint as realtime
// microseconds. A steady clock has another starting point and would give a meaningless difference.
qulonglong realtimeMicroseconds() {
    return static_cast<qulonglong>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

class IdleTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!buses.skipReason().empty()) GTEST_SKIP() << buses.skipReason();
        ASSERT_EQ(buses.failure(), "");
    }

    // logind whose session "c1" has been idle for `seconds`.
    void startLogindIdleFor(qulonglong seconds) {
        ASSERT_TRUE(buses.startTemplate(Bus::system, "logind", kIdleLogind.toStdString())) << buses.failure();
        // The mock builds the session's object path from the identifier, so "c1" here, in
        // kIdleSession and in XDG_SESSION_ID must stay the same.
        ASSERT_EQ(buses
                      .mockCall(Bus::system, kIdleLogind, "/org/freedesktop/login1", "AddSession",
                                {"c1", "seat0", 1000u, "tester", true})
                      .type(),
                  QDBusMessage::ReplyMessage);
        // The property is an unsigned 64-bit number, and fromValue keeps that type on the bus. For
        // 1200 seconds the stamp lies 1,200,000,000 microseconds before now.
        const QVariantMap idle{{"IdleHint", true},
                               {"IdleSinceHint", QVariant::fromValue(realtimeMicroseconds() - seconds * 1000000)}};
        ASSERT_EQ(buses
                      .mockCall(Bus::system, kIdleLogind, kIdleSession, "UpdateProperties",
                                {"org.freedesktop.login1.Session", idle})
                      .type(),
                  QDBusMessage::ReplyMessage);
    }

    // The returned object logs into this fixture through a captured pointer, so it must not
    // outlive the test.
    IdleTimeSources sources(std::string display = {}) {
        return IdleTimeSources(buses.connection(Bus::session), buses.connection(Bus::system), std::move(display),
                               [this](const std::string& line) { log.push_back(line); });
    }

    // Declared first, so the variable is set before the other members exist and is restored after
    // they are gone.
    testing::ScopedEnvironment sessionId{"XDG_SESSION_ID", "c1"};
    testing::MockDesktopBuses buses;
    std::vector<std::string> log;
};

TEST_F(IdleTimeTest, LogindsIdleHintGivesTheTimeSinceItWasSet) {
    startLogindIdleFor(20 * 60);
    IdleTimeSources idle = sources();
    // The five seconds of tolerance cover the real time that passes between stamping the hint and
    // reading it.
    EXPECT_NEAR(QCoro::waitFor(idle.idleSeconds()), 1200.0, 5.0);

    // Only IdleHint changes and the old IdleSinceHint stays in place. A result of 0 therefore
    // shows that the hint decides, and not the age of the stamp alone.
    ASSERT_EQ(buses
                  .mockCall(Bus::system, kIdleLogind, kIdleSession, "UpdateProperties",
                            {"org.freedesktop.login1.Session", QVariantMap{{"IdleHint", false}}})
                  .type(),
              QDBusMessage::ReplyMessage);
    // Zero here means that a source answered "not idle"; with no source at all the same call gives
    // nullopt.
    EXPECT_EQ(idle.idleSecondsNow(), 0.0);
    EXPECT_TRUE(log.empty());
}

TEST_F(IdleTimeTest, MutterIsAskedFirst) {
    // logind would answer about 1200 seconds, so the 4.242 below can come only from Mutter.
    startLogindIdleFor(20 * 60);
    ASSERT_TRUE(
        buses.startObject(Bus::session, kMutter.toStdString(), kMutterPath.toStdString(), kMutter.toStdString()))
        << buses.failure();
    // The last argument is Python that the mock runs for each call. Mutter counts in milliseconds,
    // so 4242 becomes 4.242 seconds.
    ASSERT_EQ(buses
                  .mockCall(Bus::session, kMutter, kMutterPath, "AddMethod",
                            {kMutter, "GetIdletime", "", "t", "ret = dbus.UInt64(4242)"})
                  .type(),
              QDBusMessage::ReplyMessage);
    EXPECT_DOUBLE_EQ(QCoro::waitFor(sources().idleSeconds()), 4.242);
}

TEST_F(IdleTimeTest, WithoutASourceTheTimeIsZeroAndOneLineSaysSo) {
    IdleTimeSources idle = sources();
    // The two calls report a missing source differently: idleSecondsNow gives nullopt, while
    // idleSeconds gives 0.0, which never reaches an inactivity limit. Three queries in all still
    // leave one line in the log.
    EXPECT_EQ(idle.idleSecondsNow(), std::nullopt);
    EXPECT_EQ(QCoro::waitFor(idle.idleSeconds()), 0.0);
    EXPECT_EQ(QCoro::waitFor(idle.idleSeconds()), 0.0);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0],
              "automatic ejection: no source of the idle time answered (Mutter, XScreenSaver, logind); the "
              "inactivity limit is not followed");
}

TEST(XScreenSaverIdleTest, TheIdleTimeGrowsUntilInput) {
    // "command -v" prints the path of the program it finds, so empty output means that there is
    // none.
    if (testing::run("command -v xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
    testing::PrivateXDisplay display;
    if (display.missing()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(display.running()) << display.failure();

    auto moveThePointer = [&](int x) {
        int status = -1;
        testing::run("DISPLAY=" + display.name() + " xdotool mousemove " + std::to_string(x) + " 23 2>&1", &status);
        return status;
    };
    // Input first: the server's start may count as activity for a moment.
    ASSERT_EQ(moveThePointer(5), 0);
    const std::optional<double> first = xScreenSaverIdleSeconds(display.name());
    ASSERT_TRUE(first.has_value());
    // The X server's own clock: the only wait here that real time must pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::optional<double> later = xScreenSaverIdleSeconds(display.name());
    ASSERT_TRUE(later.has_value());
    // A sleep of 1.5 seconds against a bound of 1.0 leaves half a second for the clocks to differ.
    EXPECT_GE(*later, 1.0);
    EXPECT_GT(*later, *first);

    // The pointer goes from 5 to 17, a real change of place, so the server sees input and the idle
    // time falls back below the second it had passed.
    ASSERT_EQ(moveThePointer(17), 0);
    const std::optional<double> afterInput = xScreenSaverIdleSeconds(display.name());
    ASSERT_TRUE(afterInput.has_value());
    EXPECT_LT(*afterInput, 1.0);

    // A display that cannot be opened gives no value, which a caller can tell from an idle time of
    // zero.
    EXPECT_EQ(xScreenSaverIdleSeconds(":4097"), std::nullopt);
}

}  // namespace
}  // namespace tessarine
