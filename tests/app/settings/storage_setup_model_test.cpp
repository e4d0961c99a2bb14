// The setup checklist's model over fake hooks and virtual time: one check at
// a time, checks dropped by a stop, the loop and the ready call.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <memory>
#include <vector>

#include "app/runtime/clock.h"
#include "app/runtime/main_actor.h"
#include "app/settings/storage_setup_model.h"
#include "tests/app/settings/main_actor_gate.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scripted_storage_setup_hooks.h"

namespace tessarine {
namespace {

// Runs the setup model on hooks that replay a list of snapshots, with gates that hold a load open
// and a manual clock instead of real waiting. A refresh calls the load hook and publishes its
// answer, and a complete answer also calls onReady. Monitoring calls prepare once, then alternates
// loads with two-second pauses until an answer is complete or the model is stopped. The counters
// in SetupHooks tell a joined check from a new one. Complete and incomplete snapshots built here
// differ in the access step and the protection flag.
StorageSetupSnapshot setupSnapshot(bool complete, std::string name = "Tessarine Mount") {
    StorageSetupSnapshot snapshot;
    snapshot.applicationName = std::move(name);
    snapshot.fileSystem = StorageSetupStep::ready;
    snapshot.guardExtension = StorageSetupStep::ready;
    snapshot.fullDiskAccess = complete ? StorageSetupStep::ready : StorageSetupStep::required;
    snapshot.protectionReady = complete;
    return snapshot;
}

// Each load answers the next snapshot of the script, waiting at its gate
// first when the script gives it one.
struct SetupHooks {
    std::vector<StorageSetupSnapshot> answers;
    // Indexed by load number; a null or absent slot lets that load answer without waiting.
    std::vector<std::shared_ptr<testing::MainActorGate>> gates;
    int loads = 0;
    int prepares = 0;
    ManualClock clock;

    std::shared_ptr<StorageSetupModel::Hooks> hooks() {
        testing::StorageSetupScripts made;
        made.load = [this]() -> QCoro::Task<StorageSetupSnapshot> {
            // Counted on entry, before any wait at a gate, so a test can see a load that is still
            // in flight.
            const size_t index = static_cast<size_t>(loads++);
            // The gate and the answer become locals before the wait, so a later change to either
            // list cannot reach a load already running.
            std::shared_ptr<testing::MainActorGate> gate = index < gates.size() ? gates[index] : nullptr;
            // The last answer repeats: with two answers, loads 0, 1 and 2 get entries 0, 1 and 1.
            // The script needs at least one, since with none size() - 1 wraps round and at()
            // throws.
            StorageSetupSnapshot answer = answers.at(std::min(index, answers.size() - 1));
            if (gate) co_await *gate;
            co_return answer;
        };
        made.prepare = [this] { ++prepares; };
        made.openSettings = [](int) {};
        made.pause = [this](std::stop_token stop) -> QCoro::Task<void> {
            co_await clock.sleep(std::chrono::seconds(2), stop);
            // A stop can arrive while the sleep is pending; testing the token afterwards keeps a
            // stopped pause from passing for a finished one.
            throwIfStopped(stop);
        };
        return testing::scriptedStorageSetup(std::move(made));
    }

    // Call this before the load with that index starts, because a load looks up its gate on entry.
    // Lower slots that were not set stay null.
    std::shared_ptr<testing::MainActorGate> gateLoad(size_t index) {
        if (gates.size() <= index) gates.resize(index + 1);
        gates[index] = std::make_shared<testing::MainActorGate>();
        return gates[index];
    }
};

void turnEventLoop() {
    // One pass may resume a task that posts further work, so many passes are made where a test has
    // no task to wait for.
    for (int turn = 0; turn < 200; ++turn) QCoreApplication::processEvents();
}

TEST(StorageSetupModelTest, StartsCheckingNothingUnderTheProcessName) {
    SetupHooks fake;
    // Construction must not load, so nothing of this complete answer may appear below.
    fake.answers = {setupSnapshot(true)};
    StorageSetupModel model(fake.hooks());
    EXPECT_EQ(model.snapshot().applicationName, processName());
    EXPECT_EQ(model.snapshot().fileSystem, StorageSetupStep::checking);
    EXPECT_FALSE(model.snapshot().protectionReady);
    EXPECT_FALSE(model.isChecking());
}

TEST(StorageSetupModelTest, ASecondRefreshJoinsTheRunningCheck) {
    SetupHooks fake;
    fake.answers = {setupSnapshot(false)};
    auto gate = fake.gateLoad(0);
    StorageSetupModel model(fake.hooks());
    QCoro::Task<> first = model.refresh();
    // A QCoro task starts running when called, so the first refresh is already waiting at the gate
    // here.
    QCoro::Task<> second = model.refresh();
    EXPECT_TRUE(model.isChecking());
    EXPECT_EQ(fake.loads, 1);
    gate->open();
    QCoro::waitFor(std::move(first));
    QCoro::waitFor(std::move(second));
    EXPECT_EQ(fake.loads, 1);
    EXPECT_FALSE(model.isChecking());
    EXPECT_EQ(model.snapshot(), setupSnapshot(false));
}

TEST(StorageSetupModelTest, ACheckStoppedMidwayPublishesNothing) {
    SetupHooks fake;
    // The first answer is complete on purpose: if the stopped check were published, the name would
    // change and onReady would run.
    fake.answers = {setupSnapshot(true, "first"), setupSnapshot(false, "second")};
    auto firstGate = fake.gateLoad(0);
    auto secondGate = fake.gateLoad(1);
    int readyCalls = 0;
    StorageSetupModel model(fake.hooks());
    model.onReady = [&readyCalls] { ++readyCalls; };
    QCoro::Task<> first = model.refresh();
    model.stop();
    // The stop takes effect while the load still waits at its gate, so the next refresh starts
    // load 1 instead of joining load 0.
    EXPECT_FALSE(model.isChecking());
    QCoro::Task<> second = model.refresh();
    EXPECT_EQ(fake.loads, 2);

    firstGate->open();
    QCoro::waitFor(std::move(first));
    // The stopped check has now finished, and its end must not clear the working state of the
    // second one.
    EXPECT_TRUE(model.isChecking());
    EXPECT_EQ(model.snapshot().applicationName, processName());
    EXPECT_EQ(readyCalls, 0);

    secondGate->open();
    QCoro::waitFor(std::move(second));
    EXPECT_EQ(model.snapshot(), setupSnapshot(false, "second"));
    EXPECT_FALSE(model.isChecking());
    EXPECT_EQ(readyCalls, 0);
}

TEST(StorageSetupModelTest, ACompleteCheckCallsReadyWhoeverStartedIt) {
    SetupHooks fake;
    fake.answers = {setupSnapshot(false), setupSnapshot(true)};
    int readyCalls = 0;
    StorageSetupModel model(fake.hooks());
    model.onReady = [&readyCalls] { ++readyCalls; };
    QCoro::waitFor(model.refresh());
    EXPECT_EQ(readyCalls, 0);
    // "Check Again" is a plain refresh.
    QCoro::waitFor(model.refresh());
    EXPECT_EQ(readyCalls, 1);
    EXPECT_TRUE(model.snapshot().isComplete());
}

TEST(StorageSetupModelTest, LoopChecksEveryPauseUntilComplete) {
    SetupHooks fake;
    fake.answers = {setupSnapshot(false), setupSnapshot(false), setupSnapshot(false), setupSnapshot(true)};
    int readyCalls = 0;
    StorageSetupModel model(fake.hooks());
    model.onReady = [&readyCalls] { ++readyCalls; };
    model.startMonitoring();
    EXPECT_EQ(fake.prepares, 1);
    turnEventLoop();
    EXPECT_EQ(fake.loads, 4);
    // Four loads have three pauses between them; the complete fourth answer ends the loop without
    // another.
    EXPECT_EQ(fake.clock.sleeps(), std::vector<Clock::Duration>(3, std::chrono::seconds(2)));
    EXPECT_EQ(fake.clock.pendingSleeps(), 0u);
    EXPECT_EQ(readyCalls, 1);

    // The ended loop still counts until a stop.
    model.startMonitoring();
    turnEventLoop();
    EXPECT_EQ(fake.prepares, 1);
    EXPECT_EQ(fake.loads, 4);
    model.stop();
    model.startMonitoring();
    turnEventLoop();
    EXPECT_EQ(fake.prepares, 2);
    // The new loop gets the repeated last answer, which is complete, so it adds a single load: 4 +
    // 1 = 5.
    EXPECT_EQ(fake.loads, 5);
}

TEST(StorageSetupModelTest, StopEndsTheLoopDuringItsPause) {
    SetupHooks fake;
    fake.answers = {setupSnapshot(false)};
    StorageSetupModel model(fake.hooks());
    model.startMonitoring();
    // The loop is in its first pause; the clock moves on its own in a later turn.
    ASSERT_EQ(fake.loads, 1);
    ASSERT_EQ(fake.clock.pendingSleeps(), 1u);
    model.stop();
    turnEventLoop();
    EXPECT_EQ(fake.loads, 1);
    // The stop withdraws the pending sleep instead of leaving it to run out.
    EXPECT_EQ(fake.clock.pendingSleeps(), 0u);
    EXPECT_FALSE(model.isMonitoring());
}

TEST(StorageSetupModelTest, AModelReleasedDuringACheckIsLeftAlone) {
    SetupHooks fake;
    fake.answers = {setupSnapshot(true)};
    auto gate = fake.gateLoad(0);
    int readyCalls = 0;
    auto model = std::make_unique<StorageSetupModel>(fake.hooks());
    model->onReady = [&readyCalls] { ++readyCalls; };
    model->startMonitoring();
    ASSERT_EQ(fake.loads, 1);
    model.reset();
    // The load resumes after the model is gone; its complete answer would raise readyCalls if the
    // continuation still used the model.
    gate->open();
    turnEventLoop();
    EXPECT_EQ(readyCalls, 0);
    EXPECT_EQ(fake.loads, 1);
}

}  // namespace
}  // namespace tessarine
