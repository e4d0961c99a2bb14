// The live system events against dbusmock's logind on a private bus standing
// for the system bus, with a private session bus beside it.

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusVariant>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "app/runtime/clock.h"
#include "app/runtime/next_turn.h"
#include "app/settings/automatic_ejection_controller.h"
#include "app/settings/live/logind_system_events.h"
#include "tests/app/runtime/event_pump.h"
#include "tests/app/settings/live/mock_desktop_buses.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scripted_ejection_hooks.h"

namespace tessarine {
namespace {

using Bus = testing::MockDesktopBuses::Bus;
using testing::pumpEventsUntil;

const QString kLogind = "org.freedesktop.login1";
const QString kManager = "/org/freedesktop/login1";
// The last part of the path is the session identifier, so it has to match the "c1" of AddSession
// and of XDG_SESSION_ID.
const QString kSession = "/org/freedesktop/login1/session/c1";

// Lets the signals and replies already sent arrive: the checks that follow
// see that nothing more happened.
void settle() {
    // The loop runs its full 300 milliseconds even when nothing arrives, so each call adds that
    // much to a test. It suits checks that something did not happen; for an expected event
    // pumpEventsUntil returns as soon as the condition holds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The texts of one entry from logind's list, in the order in which logind sends them.
struct Inhibitor {
    QString what, who, why, mode;
};

class LogindEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!buses.skipReason().empty()) GTEST_SKIP() << buses.skipReason();
        ASSERT_EQ(buses.failure(), "");
    }

    // logind with this test's session "c1", active and unlocked.
    void startLogind() {
        ASSERT_TRUE(buses.startTemplate(Bus::system, "logind", kLogind.toStdString())) << buses.failure();
        const QDBusMessage added =
            buses.mockCall(Bus::system, kLogind, kManager, "AddSession", {"c1", "seat0", 1000u, "tester", true});
        ASSERT_EQ(added.type(), QDBusMessage::ReplyMessage) << added.errorMessage().toStdString();
    }

    // With logind expected, this returns only once the delay is held and the session is followed.
    // These are two separate conditions, and a signal sent before both hold could be missed. With
    // false it returns right after start, and the test waits for what it expects.
    void startEvents(bool expectLogind = true) {
        events = std::make_unique<LogindSystemEvents>(buses.connection(Bus::system), buses.connection(Bus::session),
                                                      [this](const std::string& line) { log.push_back(line); });
        events->start();
        if (expectLogind) {
            ASSERT_TRUE(pumpEventsUntil([&] { return events->holdsDelay() && events->followsSession(); }));
            // The session's state at start has been read.
            settle();
        }
    }

    // Asks logind itself which inhibitors exist, where holdsDelay tells only what the events
    // object still owns. The difference shows when the delay has been handed on: logind lists an
    // inhibitor until the last copy of its descriptor is closed. An error reply gives an empty
    // list.
    std::vector<Inhibitor> inhibitors() const {
        const QDBusMessage reply =
            buses.call(Bus::system, kLogind, kManager, "org.freedesktop.login1.Manager", "ListInhibitors", {});
        std::vector<Inhibitor> listed;
        if (reply.type() != QDBusMessage::ReplyMessage) return listed;
        const QDBusArgument array = reply.arguments().at(0).value<QDBusArgument>();
        array.beginArray();
        while (!array.atEnd()) {
            Inhibitor inhibitor;
            // The user and process numbers close each structure. They are read to match its
            // signature and then dropped.
            uint uid = 0, pid = 0;
            array.beginStructure();
            array >> inhibitor.what >> inhibitor.who >> inhibitor.why >> inhibitor.mode >> uid >> pid;
            array.endStructure();
            listed.push_back(inhibitor);
        }
        array.endArray();
        return listed;
    }

    // Makes the mock send one of the manager's signals. "b" is the signature of the signal, and
    // the value travels in an array of variants because EmitSignal takes arguments of differing
    // types.
    void emitManagerSignal(const QString& name, bool value) {
        const QDBusMessage sent = buses.mockCall(
            Bus::system, kLogind, kManager, "EmitSignal",
            {"org.freedesktop.login1.Manager", name, "b", QVariantList{QVariant::fromValue(QDBusVariant(value))}});
        ASSERT_EQ(sent.type(), QDBusMessage::ReplyMessage) << sent.errorMessage().toStdString();
    }

    // The mock stores the new values and announces them with PropertiesChanged, the way a followed
    // session learns of a change.
    void updateSession(const QVariantMap& properties) {
        const QDBusMessage sent = buses.mockCall(Bus::system, kLogind, kSession, "UpdateProperties",
                                                 {"org.freedesktop.login1.Session", properties});
        ASSERT_EQ(sent.type(), QDBusMessage::ReplyMessage) << sent.errorMessage().toStdString();
    }

    // Calls the methods of the session's own interface, as a locker would, while updateSession
    // goes through the mock's control interface.
    void callSession(const QString& method, const QVariantList& arguments = {}) {
        const QDBusMessage sent =
            buses.call(Bus::system, kLogind, kSession, "org.freedesktop.login1.Session", method, arguments);
        ASSERT_EQ(sent.type(), QDBusMessage::ReplyMessage) << sent.errorMessage().toStdString();
    }

    // Compares whole lines, so a longer line that contains the text does not count.
    bool logged(const std::string& line) const { return std::count(log.begin(), log.end(), line) > 0; }

    testing::ScopedEnvironment sessionId{"XDG_SESSION_ID", "c1"};
    testing::MockDesktopBuses buses;
    std::vector<std::string> log;
    // Declared last and so destroyed first, while the log it writes to and the buses it listens on
    // still exist.
    std::unique_ptr<LogindSystemEvents> events;
};

// An automatic ejection controller over the live events, with every switch
// on, one storage mounted and an ejection the test holds.
class LogindEjectionTest : public LogindEventsTest {
protected:
    // The controller is constructed over *events, so startEvents must come first. That call has
    // also let the session's starting state arrive, so the controller sees only what the test
    // causes afterwards.
    void startController() {
        testing::EjectionScripts hooks;
        hooks.settings = [] {
            AutomaticEjectionSettings all;
            all.ejectWhenScreenLocked = all.ejectBeforeSleep = all.ejectWhenSwitchingUsersOrLoggingOut =
                all.ejectAfterInactivity = true;
            return all;
        };
        // The inactivity switch is on as well, but an idle time of 0 keeps it from starting a run
        // that would disturb the counts.
        hooks.idleSeconds = []() -> QCoro::Task<double> { co_return 0.0; };
        hooks.hasMountedVolumes = [] { return true; };
        // Stands in for the ejection. ejections counts starts and ejectionsEnded counts ends, so a
        // test can tell a running ejection from a finished one. While held is true the coroutine
        // gives up its turn again and again, which leaves the event loop free to deliver signals.
        // With held false it runs through without a pause.
        hooks.ejectAll = [this]() -> QCoro::Task<AutomaticEjectionController::Failures> {
            ++ejections;
            while (held) co_await nextTurn();
            ++ejectionsEnded;
            // An empty Failures counts as success, which gives the "completed" line in the log.
            co_return AutomaticEjectionController::Failures{};
        };
        hooks.appendLog = [this](const std::string& line) { log.push_back(line); };
        hooks.notifyFailures = [](AutomaticEjectionReason, int64_t) {};
        // Real time: the 25-second deadline is never reached by these runs.
        controller = std::make_unique<AutomaticEjectionController>(
            std::make_shared<testing::ScriptedEjectionHooks>(std::move(hooks)), clock, *events);
        controller->start();
    }

    LiveClock clock;
    bool held = false;
    int ejections = 0;
    int ejectionsEnded = 0;
    // Destroyed before the clock declared above it and before the events in the base class, both
    // of which it was given.
    std::unique_ptr<AutomaticEjectionController> controller;
};

TEST_F(LogindEjectionTest, SleepWaitsForTheEjectionAndTheInhibitorIsTakenAgainAtWake) {
    startLogind();
    startEvents();
    // Read before the controller exists, so this single inhibitor is the one taken by the events
    // object.
    const std::vector<Inhibitor> held_ = inhibitors();
    ASSERT_EQ(held_.size(), 1u);
    EXPECT_EQ(held_[0].what, "shutdown:sleep");
    EXPECT_EQ(held_[0].who, "Tessarine Mount");
    EXPECT_EQ(held_[0].why, "Eject encrypted storages before sleep or shutdown");
    EXPECT_EQ(held_[0].mode, "delay");

    startController();
    // Set before the signal, so that the ejection stops halfway and the test can look at the
    // inhibitor meanwhile.
    held = true;
    int wakes = 0;
    QObject::connect(events.get(), &SystemEvents::didWake, [&] { ++wakes; });
    emitManagerSignal("PrepareForSleep", true);
    ASSERT_TRUE(pumpEventsUntil([&] { return ejections == 1; }));
    // The events object has passed its delay on and no longer owns it, yet logind still lists the
    // inhibitor below: the copy held for the running ejection keeps the descriptor open.
    EXPECT_FALSE(events->holdsDelay());
    // The ejection runs: the system is still held back.
    settle();
    EXPECT_EQ(inhibitors().size(), 1u);

    held = false;
    // Letting the ejection finish drops the last copy, and logind's list becomes empty.
    // ejectionsEnded is already 1 by then, so the system was not released before the ejection was
    // over.
    ASSERT_TRUE(pumpEventsUntil([&] { return inhibitors().empty(); }));
    EXPECT_EQ(ejectionsEnded, 1);
    // The reason is compared exactly as the controller writes it, so a change to its wording has
    // to be made here too.
    EXPECT_TRUE(logged("automatic ejection started: Mac sleep"));
    EXPECT_TRUE(logged("automatic ejection completed: Mac sleep"));

    // PrepareForSleep with false is logind's sign of waking. The old inhibitor is spent, so a new
    // one must be taken to delay the next sleep.
    emitManagerSignal("PrepareForSleep", false);
    ASSERT_TRUE(pumpEventsUntil([&] { return wakes == 1 && events->holdsDelay(); }));
    EXPECT_EQ(inhibitors().size(), 1u);
}

TEST_F(LogindEjectionTest, EachLockedPeriodGivesOneScreenLockRun) {
    startLogind();
    startEvents();
    startController();
    int locks = 0;
    int unlocks = 0;
    QObject::connect(events.get(), &SystemEvents::screenLocked, [&] { ++locks; });
    QObject::connect(events.get(), &SystemEvents::screenUnlocked, [&] { ++unlocks; });

    // The Lock signal and the LockedHint property both report the same lock. Together they must
    // give one screenLocked and one ejection, and the settling below gives a second one time to
    // show up.
    callSession("Lock");
    callSession("SetLockedHint", {true});
    ASSERT_TRUE(pumpEventsUntil([&] { return ejectionsEnded == 1; }));
    settle();
    EXPECT_EQ(locks, 1);
    EXPECT_EQ(ejections, 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "automatic ejection started: screen lock"), 1);

    // Unlocking is reported twice in the same way and must give one screenUnlocked. It also ends
    // the locked period, without which the screen saver below would start no new run.
    callSession("Unlock");
    callSession("SetLockedHint", {false});
    ASSERT_TRUE(pumpEventsUntil([&] { return unlocks == 1; }));
    settle();
    EXPECT_EQ(unlocks, 1);

    // A new locked period, from the screen saver on the session bus.
    ASSERT_TRUE(buses.startObject(Bus::session, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                  "org.freedesktop.ScreenSaver"))
        << buses.failure();
    // Sends ActiveChanged, the signal by which a screen saver reports that it has started or
    // stopped. The mock appears only after the events were started, so listening must not depend
    // on a screen saver being present at that time.
    auto screenSaver = [&](bool active) {
        return buses.mockCall(Bus::session, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "EmitSignal",
                              {"org.freedesktop.ScreenSaver", "ActiveChanged", "b",
                               QVariantList{QVariant::fromValue(QDBusVariant(active))}});
    };
    ASSERT_EQ(screenSaver(true).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(pumpEventsUntil([&] { return ejectionsEnded == 2; }));
    // The second lock came over the session bus alone, so it shows that this source works without
    // logind's signals.
    EXPECT_EQ(locks, 2);
    ASSERT_EQ(screenSaver(false).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(pumpEventsUntil([&] { return unlocks == 2; }));
}

TEST_F(LogindEjectionTest, SwitchingTheSessionAwayRunsASessionSwitchEjection) {
    startLogind();
    startEvents();
    startController();
    int activations = 0;
    QObject::connect(events.get(), &SystemEvents::sessionBecameActive, [&] { ++activations; });

    // The session counts as left when its Active property turns false. No activation may be
    // reported for that.
    updateSession({{"Active", false}});
    ASSERT_TRUE(pumpEventsUntil([&] { return ejectionsEnded == 1; }));
    EXPECT_TRUE(logged("automatic ejection started: user switch"));
    EXPECT_EQ(activations, 0);

    updateSession({{"Active", true}});
    ASSERT_TRUE(pumpEventsUntil([&] { return activations == 1; }));
    // Coming back reports an activation but starts no further ejection.
    EXPECT_EQ(ejections, 1);
}

TEST_F(LogindEjectionTest, PowerOffHandsTheDelayToItsReceivers) {
    startLogind();
    startEvents();
    startController();
    SleepDelay kept;
    // The test acts as one more receiver of the signal and keeps the delay it is given, as code
    // with work to finish before power-off would.
    QObject::connect(events.get(), &SystemEvents::willPowerOff, [&](SleepDelay delay) { kept = std::move(delay); });

    emitManagerSignal("PrepareForShutdown", true);
    ASSERT_TRUE(pumpEventsUntil([&] { return logged("automatic ejection requested for logout or power off"); }));
    EXPECT_TRUE(controller->systemPowerOffInProgress());
    ASSERT_NE(kept, nullptr);
    // The test's own copy is enough to hold the system back, even though the controller has
    // already dealt with the signal.
    EXPECT_EQ(inhibitors().size(), 1u);
    // Gives up the test's copy. The list empties only when nobody else keeps one.
    kept.reset();
    ASSERT_TRUE(pumpEventsUntil([&] { return inhibitors().empty(); }));

    // Cancelled: the delay is taken again for the next time.
    emitManagerSignal("PrepareForShutdown", false);
    ASSERT_TRUE(pumpEventsUntil([&] { return events->holdsDelay(); }));
}

TEST_F(LogindEventsTest, WithoutASessionIdTheSessionIsFoundByProcess) {
    // Removes the variable that the fixture has set, for the length of this test, so the session
    // has to be found in another way.
    testing::ScopedEnvironment noSessionId("XDG_SESSION_ID", nullptr);
    startLogind();
    // Adds a method whose Python body returns the session's path for the number of this process
    // and nothing for another one. The lookup therefore succeeds only if it asks with the
    // process's own number.
    const QDBusMessage added = buses.mockCall(Bus::system, kLogind, kManager, "AddMethod",
                                              {"org.freedesktop.login1.Manager", "GetSessionByPID", "u", "o",
                                               QString("ret = dbus.ObjectPath('%1') if args[0] == %2 else None")
                                                   .arg(kSession)
                                                   .arg(static_cast<uint>(getpid()))});
    ASSERT_EQ(added.type(), QDBusMessage::ReplyMessage) << added.errorMessage().toStdString();
    startEvents();
    int switches = 0;
    QObject::connect(events.get(), &SystemEvents::sessionResignedActive, [&] { ++switches; });
    // The change is sent to the session that the lookup returned, so its arrival proves that this
    // very session is followed.
    updateSession({{"Active", false}});
    ASSERT_TRUE(pumpEventsUntil([&] { return switches == 1; }));
    EXPECT_TRUE(log.empty());
}

TEST_F(LogindEventsTest, WithoutLogindOneLineSaysSoAndNothingFires) {
    // Nothing owns logind's name on the private bus, so the usual wait for the delay could not
    // succeed and is left out.
    startEvents(false);
    ASSERT_TRUE(pumpEventsUntil([&] { return !log.empty(); }));
    // Time for a second line to appear before the count is checked.
    settle();
    ASSERT_EQ(log.size(), 1u);
    // Only the beginning is compared, because the text in the parentheses is the error as D-Bus
    // reports it.
    EXPECT_EQ(log[0].rfind("system events: logind is not reachable on the system bus (", 0), 0u) << log[0];
    EXPECT_FALSE(events->holdsDelay());
    EXPECT_FALSE(events->followsSession());
}

}  // namespace
}  // namespace tessarine
