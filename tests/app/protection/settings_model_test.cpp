/*
 * Checks how the storage guard settings model turns service answers into a status line, a switch
 * and an error message, and when it reads, changes and polls. Most tests script a FakeGuardWorld,
 * build a model whose first status read is already done, then call the model and compare its state
 * with the calls the world recorded. Tasks finish only while the Qt event loop is pumped, so the
 * tests wait with awaitEnding or pumpUntil. The last test runs the live services against a
 * scripted socket server and needs root.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "app/protection/live_settings_model_services.h"
#include "tests/app/protection/settings_model_fakes.h"

namespace tessarine {
namespace {

using namespace protection_testing;
using namespace std::chrono_literals;
using Readiness = StorageGuardReadiness;

constexpr const char* kUnavailableLine = "Storage protection is unavailable.";
constexpr const char* kDeniedText = "Administrator authorization was not granted.";
constexpr const char* kNotAppliedText =
    "Storage protection could not apply the change. Check its status and try again.";

// All statuses of one test share `instance`, so two made from equal arguments compare equal. The
// world is a member and so outlives the models the tests hold as locals.
class SettingsModel : public ::testing::Test {
protected:
    StorageGuardStatus statusWith(Readiness readiness, bool managed = true) {
        StorageGuardStatus status = managedStatus(instance);
        status.readiness = readiness;
        status.managedFileOperationsSupported = managed;
        return status;
    }
    // A model whose status is `status` (none: a failed read).
    std::unique_ptr<StorageGuardSettingsModel> modelShowing(std::optional<StorageGuardStatus> status) {
        // Replaces the whole script by one entry, which then repeats: later reads give the same
        // status until the test scripts another.
        world.statuses = {status};
        auto model = std::make_unique<StorageGuardSettingsModel>(world.services());
        // Holds for a failed read too: the model takes the failure in and shows no status, so the
        // refresh itself still succeeds.
        EXPECT_TRUE(awaitEnding(model->refreshStatus()).succeeded);
        return model;
    }

    Uuid instance = randomUuid();
    FakeGuardWorld world;
};

TEST_F(SettingsModel, StatusLineFollowsReadiness) {
    auto alwaysOff = statusWith(Readiness::working);
    // Readiness stays `working`, so this row shows that the missing always-on protection outweighs
    // it in the line.
    alwaysOff.openStorageProtectionAlwaysOn = false;
    const struct {
        std::optional<StorageGuardStatus> status;
        std::string line;
    } rows[] = {
        {std::nullopt, kUnavailableLine},
        {alwaysOff, kUnavailableLine},
        {statusWith(Readiness::disabled),
         "Closed-storage protection is off. The files of open storages stay immutable."},
        {statusWith(Readiness::needsPrivileges),
         "Start tessarine-guard as root, with the privileges its systemd unit grants."},
        {statusWith(Readiness::limitedPrototype),
         "Only the test-folder protection is available. Install the updated application."},
        {statusWith(Readiness::preparingIndex),
         "Open-storage protection is being prepared. Some existing mounts may need to be ejected and reopened."},
        {statusWith(Readiness::working), "Storage protection is working."},
        {statusWith(Readiness::preferencesUnavailable), kUnavailableLine},
        {statusWith(Readiness::policyNotApplied), kUnavailableLine},
        {statusWith(Readiness::backendUnavailable), kUnavailableLine},
        // Closed storages are protected by their flags whether or not managed operations are offered.
        {statusWith(Readiness::working, false), "Storage protection is working."},
    };
    // A new model for each row, so no status is carried over from the row before.
    for (const auto& row : rows) {
        const auto model = modelShowing(row.status);
        EXPECT_EQ(model->statusText().toStdString(), row.line)
            << (row.status ? rawValue(row.status->readiness) : "no status");
    }
}

TEST_F(SettingsModel, SwitchIsEnabledOnlyForAServiceThatCanApplyIt) {
    auto noPreference = statusWith(Readiness::working);
    // Without a stored preference the switch shows off and cannot be used, even though the service
    // reports that it is working.
    noPreference.desiredEnabled.reset();
    auto switchedOff = statusWith(Readiness::disabled);
    switchedOff.desiredEnabled = false;
    auto alwaysOff = statusWith(Readiness::working);
    // The preference is left as it was, so the switch still shows on while it is disabled: the two
    // getters answer separate questions.
    alwaysOff.openStorageProtectionAlwaysOn = false;
    const struct {
        const char* name;
        std::optional<StorageGuardStatus> status;
        bool canToggle;
        bool enabled;
    } rows[] = {
        {"no status", std::nullopt, false, false},
        {"on", statusWith(Readiness::working), true, true},
        {"off", switchedOff, true, false},
        {"no preference", noPreference, false, false},
        {"open storages not always protected", alwaysOff, false, true},
        {"no managed file operations", statusWith(Readiness::working, false), true, true},
    };
    for (const auto& row : rows) {
        const auto model = modelShowing(row.status);
        EXPECT_EQ(model->canToggle(), row.canToggle) << row.name;
        EXPECT_EQ(model->protectionEnabled(), row.enabled) << row.name;
        if (row.canToggle) continue;
        world.changes.clear();
        // Asks for the opposite of what is shown, so the empty list means the request was refused
        // and not that there was nothing to change.
        awaitEnding(model->setEnabled(!row.enabled));
        EXPECT_TRUE(world.changes.empty()) << row.name << ": a disabled switch changes nothing";
    }
}

// In each row the model shows protection off, a change to on fails, and the model reads the status
// again. Just the refused authorization has a text of its own; the other failures share one.
TEST_F(SettingsModel, FailedChangeShowsTheStatusAsReReadAndSaysWhy) {
    auto switchedOff = statusWith(Readiness::disabled);
    switchedOff.desiredEnabled = false;
    switchedOff.revision = 4;
    const struct {
        const char* name;
        StorageGuardClientFailure failure;
        std::optional<StorageGuardStatus> reRead;
        const char* text;
    } rows[] = {
        {"the administrator prompt cancelled", StorageGuardClientFailure::authorizationDenied, switchedOff,
         kDeniedText},
        {"a conflicting change", StorageGuardClientFailure::conflict, switchedOff, kNotAppliedText},
        {"the service stops answering", StorageGuardClientFailure::timedOut, std::nullopt, kNotAppliedText},
        {"an invalid reply", StorageGuardClientFailure::invalidReply, switchedOff, kNotAppliedText},
    };
    for (const auto& row : rows) {
        const auto model = modelShowing(switchedOff);
        // Scripted after modelShowing, which sets a script of its own. With no status here the
        // second read fails as well, and the model must drop the status it showed before.
        world.statuses = {row.reRead};
        world.changeFailure = row.failure;
        int workingChanges = 0;
        // Connected after the first refresh, so it counts the signals of the change alone: one
        // when work starts and one when it ends, hence 2.
        QObject::connect(model.get(), &StorageGuardSettingsModel::isWorkingChanged, [&] { ++workingChanges; });
        ASSERT_TRUE(awaitEnding(model->setEnabled(true)).succeeded) << row.name;
        EXPECT_EQ(model->status(), row.reRead) << row.name;
        ASSERT_TRUE(model->errorMessage()) << row.name;
        EXPECT_EQ(model->errorMessage()->toStdString(), row.text) << row.name;
        EXPECT_FALSE(model->isWorking()) << row.name;
        EXPECT_EQ(workingChanges, 2) << row.name;
        // With a status read again the switch can be used for another try; without one it stays
        // disabled.
        EXPECT_EQ(model->canToggle(), row.reRead.has_value()) << row.name;
    }

    const auto model = modelShowing(switchedOff);
    // The rows above have left their own changes in the shared world, and the count at the end
    // must cover just the two attempts below.
    world.changes.clear();
    world.changeFailure = StorageGuardClientFailure::conflict;
    awaitEnding(model->setEnabled(true));
    ASSERT_TRUE(model->errorMessage());
    // The fake looks at the failure first, so the answer set next would not be reached without
    // this.
    world.changeFailure.reset();
    world.changeAnswer = statusWith(Readiness::working);
    // Status reads are still scripted to give revision 4 with protection off. Revision 5 therefore
    // shows that the model took the status from the reply and did not end on another read.
    world.changeAnswer->revision = 5;
    awaitEnding(model->setEnabled(true));
    EXPECT_EQ(model->status(), world.changeAnswer) << "the reply's status";
    EXPECT_FALSE(model->errorMessage()) << "a successful change clears the error";
    EXPECT_EQ(world.changes, (std::vector<bool>{true, true}));
}

// Holds a change open in the fake service and tries a refresh and a second change against it; both
// must return without reaching the service.
TEST_F(SettingsModel, StatusIsNotReadWhileAChangeIsInProgress) {
    const auto model = modelShowing(statusWith(Readiness::working));
    const int readsBefore = world.statusReads;
    world.holdChange = true;
    world.changeAnswer = statusWith(Readiness::disabled);
    Ending<void> change;
    // The change is started but not awaited, because it cannot end before it is released. Its
    // result arrives in `change`.
    auto running = recordEnding(model->setEnabled(false), change);
    // The fake records the change before it waits, so from here on the change is known to be
    // pending.
    ASSERT_TRUE(pumpUntil([&] { return !world.changes.empty(); }));
    EXPECT_TRUE(model->isWorking());
    EXPECT_FALSE(model->canToggle()) << "the switch is disabled during a change";

    // A read would now fail and clear the status, so a stray one would show in the value as well
    // as in the count.
    world.statuses = {std::nullopt};
    ASSERT_TRUE(awaitEnding(model->refreshStatus()).succeeded);
    EXPECT_EQ(world.statusReads, readsBefore) << "no read races the change";
    EXPECT_EQ(model->status(), statusWith(Readiness::working)) << "the status keeps its value";
    // It comes back while the first change is still held, so it is turned away and not queued
    // behind it.
    awaitEnding(model->setEnabled(true));
    EXPECT_EQ(world.changes.size(), 1u) << "a second change waits for none: it is refused";

    world.releaseChange = true;
    ASSERT_TRUE(pumpUntil([&] { return change.done; }));
    // The script for reads still holds a failure, so this status can only have come from the
    // change's reply.
    EXPECT_EQ(model->status(), statusWith(Readiness::disabled));
    EXPECT_FALSE(model->isWorking());
}

TEST_F(SettingsModel, PollingStartsOnceAndRunsACycleAtOnceAndEveryTwoSeconds) {
    const auto model = modelShowing(statusWith(Readiness::working));
    world.consoleActive = false;  // each cycle ends after its console check
    model->startPolling();
    model->startPolling();
    // The clock has not moved yet, so this first check comes from the start itself and not from
    // the timer.
    ASSERT_TRUE(pumpUntil([&] { return world.consoleChecks == 1; }));
    EXPECT_FALSE(model->polling()) << "the cycle ended";
    world.clock->advance(2s);
    ASSERT_TRUE(pumpUntil([&] { return world.consoleChecks >= 2; }));
    // Five more periods of 2 s: one check at the start, one after the first 2 s and five here make
    // 7.
    world.clock->advance(10s);
    pumpUntil([&] { return world.consoleChecks >= 7; });
    // The wait above stops as soon as 7 is reached. Pending events run here, so a check from a
    // second timer would still be counted.
    QCoreApplication::processEvents();
    EXPECT_EQ(world.consoleChecks, 7) << "one timer of 2 s";
}

TEST(SettingsModelLive, ReadsTheServiceStatusAndShowsNoneWhenItIsGone) {
    if (::geteuid() != 0) GTEST_SKIP() << "the client accepts only a root service";
    ScriptedStatusServer server;
    ASSERT_TRUE(server.listening());
    const StorageGuardStatus status = managedStatus(randomUuid());
    server.script({status});
    // Takes the same path as the application: the request goes over the server's socket and the
    // reply must come back equal to what was scripted.
    StorageGuardSettingsModel model(std::make_unique<LiveSettingsModelServices>(server.endpoint()));
    ASSERT_TRUE(awaitEnding(model.refreshStatus()).succeeded);
    EXPECT_EQ(model.status(), status);

    StorageGuardClientEndpoint gone = server.endpoint();
    // A changed copy of the endpoint, so the connection fails while the server itself goes on
    // running.
    gone.socketPath += ".gone";
    StorageGuardSettingsModel unreachable(std::make_unique<LiveSettingsModelServices>(gone));
    // As with the fakes, a failed read is no failure of the refresh: it ends normally and leaves
    // no status.
    ASSERT_TRUE(awaitEnding(unreachable.refreshStatus()).succeeded);
    EXPECT_FALSE(unreachable.status());
    EXPECT_EQ(unreachable.statusText().toStdString(), kUnavailableLine);
}

}  // namespace
}  // namespace tessarine
