// Automatic ejection over fake hooks, fake system events and the manual clock.

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include <atomic>
#include <coroutine>
#include <memory>

#include "app/runtime/clock.h"
#include "app/runtime/next_turn.h"
#include "app/settings/automatic_ejection_controller.h"
#include "platform/dispatch/serial_queue.h"
#include "tests/app/runtime/event_pump.h"
#include "tests/app/runtime/held_gate.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scripted_ejection_hooks.h"

namespace tessarine {
namespace {

using Reason = AutomaticEjectionReason;
using testing::HeldGate;
using Failures = AutomaticEjectionController::Failures;

// Runs an AutomaticEjectionController against scripted hooks that read and write the fixture's
// fields, so a test sets switches, idle time and failures first and then reads back the counters,
// the log and the notifications. Runs start by awaiting ejectAutomatically, through an inactivity
// tick, through the deadline handler, or by signals on the events object. A closed gate holds a
// run inside the ejectAll hook, which lets a test look at the controller in mid-run. Work that the
// controller does on its system event queue or by its timer is reached by pumping the event loop
// until a condition holds.
Failures busyStorages(std::initializer_list<const char*> names) {
    Failures failures;
    for (const char* name : names) {
        VolumeEjectFailure failure;
        failure.volume.name = name;
        failure.reason = "busy";
        failures.push_back(failure);
    }
    return failures;
}

class AutomaticEjectionTest : public ::testing::Test {
public:
    AutomaticEjectionTest() {
        settings.ejectWhenScreenLocked = true;
        settings.ejectBeforeSleep = true;
        settings.ejectWhenSwitchingUsersOrLoggingOut = true;
        settings.ejectAfterInactivity = true;
        testing::EjectionScripts hooks;
        // The hooks capture the fixture and read its fields at each call, so a test can change a
        // setting, the idle time or the mounted flag between two calls on the same controller.
        hooks.settings = [this] { return settings; };
        hooks.idleSeconds = [this]() -> QCoro::Task<double> {
            ++idleReads;
            co_return idle;
        };
        hooks.hasMountedVolumes = [this] { return mounted; };
        hooks.ejectAll = [this]() -> QCoro::Task<Failures> {
            // Counted before the gate, so a run that is still held there already shows in the
            // count.
            ++ejections;
            co_await gate.wait();
            co_return Failures(failures);  // a copy: the test compares with it
        };
        hooks.appendLog = [this](const std::string& line) { log.push_back(line); };
        hooks.notifyFailures = [this](Reason reason, int64_t count) { notified.emplace_back(reason, count); };
        controller = std::make_unique<AutomaticEjectionController>(
            std::make_shared<testing::ScriptedEjectionHooks>(std::move(hooks)), clock, events);
    }

    // Waits for the run to end, so it must not be used with the gate closed; tests that hold a run
    // call the controller themselves.
    Failures eject(Reason reason) { return QCoro::waitFor(controller->ejectAutomatically(reason)); }
    // One inactivity check, made directly and without the controller's timer.
    void tick() { QCoro::waitFor(controller->checkInactivity()); }

    // Runs the deadline handler on the controller's queue while the main actor turns.
    void ejectBeforeDeadline(Reason reason) {
        // The flag is set on the queue and polled by the pump below, hence atomic. The handler
        // blocks until the run ends or its deadline passes, so it is put on the queue while this
        // thread keeps turning events for the run.
        std::atomic<bool> returned = false;
        controller->systemEventQueue().async([&] {
            controller->ejectBeforeDeadline(reason);
            returned = true;
        });
        ASSERT_TRUE(testing::pumpEventsUntil([&] { return returned.load(); }));
    }

    AutomaticEjectionSettings settings;
    double idle = 0;
    // Tells whether a timer check took place even when the idle time is too short to eject.
    int idleReads = 0;
    bool mounted = true;
    int ejections = 0;
    Failures failures;
    HeldGate gate;
    std::vector<std::string> log;
    std::vector<std::pair<Reason, int64_t>> notified;
    ManualClock clock;
    SystemEvents events;
    // Declared last and so destroyed first, while the clock, the events and the fields used by the
    // hooks still exist.
    std::unique_ptr<AutomaticEjectionController> controller;
};

TEST_F(AutomaticEjectionTest, SwitchedOffOrNothingMountedEndsSilently) {
    settings = AutomaticEjectionSettings{};
    // Far past the limit even for the longest setting of 60 minutes (3600 seconds), so the tick
    // below is stopped by the switch and not by the idle time.
    idle = 100000;
    for (Reason reason : {Reason::screenLocked, Reason::sleep, Reason::sessionSwitch, Reason::inactivity}) {
        EXPECT_TRUE(eject(reason).empty());
    }
    tick();
    // Now the switch is on and the missing volume alone has to stop the run. The two checks at the
    // end cover both halves of the test.
    settings.ejectWhenScreenLocked = true;
    mounted = false;
    EXPECT_TRUE(eject(Reason::screenLocked).empty());
    EXPECT_EQ(ejections, 0);
    EXPECT_TRUE(log.empty());
}

TEST_F(AutomaticEjectionTest, BusyStoragesAreLoggedByNameAndNotifiedOnce) {
    failures = busyStorages({"A", "B"});
    EXPECT_EQ(eject(Reason::screenLocked), failures);
    EXPECT_EQ(log, (std::vector<std::string>{
                       "automatic ejection started: screen lock",
                       "automatic ejection left busy storages mounted (screen lock): A, B",
                   }));
    // One notification carries the number of busy storages, here 2, instead of one notification
    // for each storage.
    EXPECT_EQ(notified, (std::vector<std::pair<Reason, int64_t>>{{Reason::screenLocked, 2}}));
    // A finished run must clear the stored task, or the next request would join a run that is
    // already over.
    EXPECT_FALSE(controller->automaticEjectionTask());

    failures.clear();
    log.clear();
    // The idle time is 0 here and the run starts all the same: the limit is applied by
    // checkInactivity, not by ejectAutomatically.
    EXPECT_TRUE(eject(Reason::inactivity).empty());
    EXPECT_EQ(log, (std::vector<std::string>{"automatic ejection started: inactivity",
                                             "automatic ejection completed: inactivity"}));
}

TEST_F(AutomaticEjectionTest, ALockDuringASleepRunJoinsIt) {
    failures = busyStorages({"A"});
    // The gate has to close before the first call; otherwise the sleep run could finish at once
    // and leave the lock nothing to join.
    gate.close();
    // A QCoro task runs on its own up to its first suspension, so this run is already waiting at
    // the gate when the next line looks for it.
    QCoro::Task<Failures> sleepRun = controller->ejectAutomatically(Reason::sleep);
    ASSERT_TRUE(controller->automaticEjectionTask());
    QCoro::Task<Failures> lockRun = controller->ejectAutomatically(Reason::screenLocked);
    gate.open();
    // Both callers get the failures of the shared run, whichever is awaited first.
    EXPECT_EQ(QCoro::waitFor(std::move(lockRun)), failures);
    EXPECT_EQ(QCoro::waitFor(std::move(sleepRun)), failures);
    EXPECT_EQ(ejections, 1);
    EXPECT_EQ(log, (std::vector<std::string>{
                       "automatic ejection started: Mac sleep",
                       "automatic ejection for screen lock joined an operation already in progress",
                       "automatic ejection left busy storages mounted (Mac sleep): A",
                   }));
    // The shared run keeps the reason that started it: the lock adds its joining line to the log
    // but no notification of its own.
    EXPECT_EQ(notified, (std::vector<std::pair<Reason, int64_t>>{{Reason::sleep, 1}}));
    EXPECT_FALSE(controller->automaticEjectionTask());
}

TEST_F(AutomaticEjectionTest, AtLogoutASessionSwitchRunNotifiesNothing) {
    failures = busyStorages({"A"});
    controller->noteSystemPowerOff();
    EXPECT_TRUE(controller->systemPowerOffInProgress());
    // The busy storage is still logged, under the run's usual name of user switch; the logout
    // holds back the notification alone.
    eject(Reason::sessionSwitch);
    EXPECT_EQ(log.front(), "automatic ejection requested for logout or power off");
    EXPECT_EQ(log.back(), "automatic ejection left busy storages mounted (user switch): A");
    EXPECT_TRUE(notified.empty());

    // Other reasons still notify during a logout.
    eject(Reason::screenLocked);
    EXPECT_EQ(notified.size(), 1u);

    // A session that becomes active again ends the power-off state.
    controller->noteSessionBecameActive();
    EXPECT_FALSE(controller->systemPowerOffInProgress());
    settings.ejectWhenSwitchingUsersOrLoggingOut = false;
    controller->noteSystemPowerOff();
    EXPECT_EQ(log.back(), "logout or power off detected; automatic security ejection is disabled");
}

// Each way of ending an idle period lets the next tick past the limit eject again.
TEST_F(AutomaticEjectionTest, OneInactivityEjectionPerIdlePeriod) {
    struct Row {
        const char* name;
        std::function<void(AutomaticEjectionTest&)> endIdlePeriod;
    };
    const std::vector<Row> rows = {
        {"input",
         [](AutomaticEjectionTest& test) {
             // A tick that sees 10 seconds, below the limit, ends the period. The idle time then
             // goes back to the limit so that the tick after this step can eject.
             test.idle = 10;
             test.tick();
             test.idle = 15 * 60;
         }},
        {"wake", [](AutomaticEjectionTest& test) { Q_EMIT test.events.didWake(); }},
        {"unlock", [](AutomaticEjectionTest& test) { Q_EMIT test.events.screenUnlocked(); }},
        {"activation", [](AutomaticEjectionTest& test) { Q_EMIT test.events.sessionBecameActive(); }},
        {"switch off",
         [](AutomaticEjectionTest& test) {
             test.settings.ejectAfterInactivity = false;
             // The tick between the two changes lets the controller see the switch while it is
             // off.
             test.tick();
             test.settings.ejectAfterInactivity = true;
         }},
    };
    // The system's events reach the controller once it has started.
    controller->start();
    // The ejection leaves a storage busy on purpose: a failed attempt also uses up the idle period
    // and is not repeated at each tick.
    failures = busyStorages({"A"});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ejections = 0;
        // The limit is inclusive: with the default of 15 minutes, 899 seconds do nothing and 900
        // seconds eject.
        idle = 15 * 60 - 1;
        tick();
        EXPECT_EQ(ejections, 0);
        idle = 15 * 60;
        tick();
        tick();
        tick();
        EXPECT_EQ(ejections, 1);
        EXPECT_TRUE(controller->attemptedDuringCurrentIdlePeriod());
        // For the three system events the idle time stays at 900, so the signal by itself has to
        // end the period.
        row.endIdlePeriod(*this);
        EXPECT_FALSE(controller->attemptedDuringCurrentIdlePeriod());
        tick();
        EXPECT_EQ(ejections, 2);
        // The second ejection marked the period as used again, so it is reset for the next row.
        controller->resetIdlePeriod();
    }
}

TEST_F(AutomaticEjectionTest, NothingMountedAtTheLimitLeavesTheIdlePeriodOpen) {
    settings.inactivityMinutes = 5;
    // The limit follows the setting: 5 minutes make 300 seconds.
    idle = 5 * 60;
    mounted = false;
    tick();
    // A tick that found nothing to eject must not use up the period; a volume mounted later would
    // otherwise stay mounted until the user came back and left again.
    EXPECT_FALSE(controller->attemptedDuringCurrentIdlePeriod());
    EXPECT_TRUE(log.empty());
    mounted = true;
    tick();
    EXPECT_EQ(ejections, 1);
    EXPECT_EQ(log.front(), "automatic ejection started: inactivity");
}

TEST_F(AutomaticEjectionTest, TheSleepDeadlineLetsTheHandlerReturnWhileTheRunGoesOn) {
    // With the ejection held, the handler can return only by reaching its deadline.
    gate.close();
    ejectBeforeDeadline(Reason::sleep);
    EXPECT_EQ(clock.now(), std::chrono::nanoseconds(AutomaticEjectionController::kSystemEventDeadline));
    EXPECT_EQ(log, (std::vector<std::string>{"automatic ejection started: Mac sleep",
                                             "automatic ejection did not finish before the Mac sleep deadline"}));
    // The deadline ends the waiting, not the run, which stays joinable and still logs its own end
    // once the gate opens.
    ASSERT_TRUE(controller->automaticEjectionTask());
    gate.open();
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return !controller->automaticEjectionTask(); }));
    EXPECT_EQ(log.back(), "automatic ejection completed: Mac sleep");
}

TEST_F(AutomaticEjectionTest, ARunWithinTheDeadlineLogsNoDeadline) {
    ejectBeforeDeadline(Reason::sessionSwitch);
    EXPECT_EQ(log, (std::vector<std::string>{"automatic ejection started: user switch",
                                             "automatic ejection completed: user switch"}));
    // The sleep that measures the deadline has to go away when the run wins, and the clock must
    // not have moved.
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return clock.pendingSleeps() == 0; }));
    EXPECT_EQ(clock.now(), std::chrono::nanoseconds(0));
}

TEST_F(AutomaticEjectionTest, StartFollowsTheEventsOnceAndStopLetsThemGo) {
    controller->stop();
    controller->start();
    // A second start must not connect the signals again: one lock gives one ejection and exactly
    // two log lines, the start and the completion.
    controller->start();

    Q_EMIT events.screenLocked();
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return log.size() == 2; }));
    EXPECT_EQ(ejections, 1);

    // The idle time is 0, so the check made by the timer shows up as one more read and no
    // ejection.
    clock.advance(AutomaticEjectionController::kInactivityCheckInterval);
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return idleReads == 1; }));

    // The sleep is held back until its handler has returned.
    SleepDelay delay = std::make_shared<int>(0);
    // Watches the delay without owning it. The test's own reference goes out with the signal, so
    // expiry means that the controller has let go of the last one.
    const std::weak_ptr<void> held = delay;
    Q_EMIT events.willSleep(std::move(delay));
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return held.expired(); }));
    EXPECT_EQ(ejections, 2);

    // Neither a power-off, here without a delay to hold, nor the activation after it starts an
    // ejection: the count is still 2 at the end.
    Q_EMIT events.willPowerOff(nullptr);
    EXPECT_TRUE(controller->systemPowerOffInProgress());
    Q_EMIT events.sessionBecameActive();
    EXPECT_FALSE(controller->systemPowerOffInProgress());

    controller->stop();
    EXPECT_FALSE(controller->isStarted());
    Q_EMIT events.screenLocked();
    Q_EMIT events.sessionResignedActive();
    // Lets work already queued run out first, so that a late ejection would be seen by the checks
    // below.
    controller->systemEventQueue().drain();
    clock.advance(AutomaticEjectionController::kInactivityCheckInterval * 4);
    // There is no condition to wait for when nothing should happen, so the loop gets a fixed
    // number of turns in which a leftover timer or connection could act.
    for (int turn = 0; turn < 100; ++turn) QCoreApplication::processEvents();
    EXPECT_EQ(ejections, 2);
    EXPECT_EQ(idleReads, 1);
}

}  // namespace
}  // namespace tessarine
