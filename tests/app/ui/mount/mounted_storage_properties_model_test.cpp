// The properties model over fake hooks and the manual clock.

#include "app/ui/mount/mounted_storage_properties_model.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include <coroutine>
#include <stop_token>

#include "app/runtime/clock.h"
#include "app/runtime/next_turn.h"
#include "tests/app/runtime/event_pump.h"
#include "tests/app/runtime/held_gate.h"
#include "tests/app/ui/mount/scripted_properties_hooks.h"
#include "tests/support/manual_clock.h"

namespace tessarine {
namespace {

using std::chrono::seconds;
using testing::HeldGate;

// Drives the properties model through fake hooks whose loads and ejects a test can hold at a gate,
// with a manual clock in place of real time. The fixture builds the model over hooks that record
// into one shared struct, starts the model's coroutines without waiting for them, and pumps the
// event loop so that they advance. Tests then compare the recorded calls with the model's
// snapshot, flags and finish count. The hooks point back into the struct, so it and the clock must
// outlive the model, which the fixture's member order ensures.
struct RecordingPropertiesHooks {
    ManualClock* clock = nullptr;
    bool mounted = true;
    HeldGate loads;
    HeldGate ejects;
    Clock::Duration loadTakes{0};
    std::vector<Clock::Duration> loadStarts;
    std::vector<Clock::Duration> loadEnds;
    MountedStoragePropertiesSnapshot loaded;
    std::optional<std::string> revealFailure;
    bool revealCloudSource = false;
    bool ejectUnmounts = false;
    int revealsOfVolume = 0;
    int forgets = 0;
    int ejectCalls = 0;

    std::unique_ptr<testing::ScriptedPropertiesHooks> hooks() {
        auto hooks = std::make_unique<testing::ScriptedPropertiesHooks>();
        hooks->onLoad = [this](MountedVolume) -> QCoro::Task<MountedStoragePropertiesSnapshot> {
            // Recorded before the gate, so a load that is still held already counts as started.
            loadStarts.push_back(clock->now());
            co_await loads.wait();
            // With the default of zero the load takes no sleep, so the clock is left out of tests
            // that are not about timing.
            if (loadTakes.count() > 0) co_await clock->sleep(loadTakes);
            loadEnds.push_back(clock->now());
            MountedStoragePropertiesSnapshot snapshot = loaded;
            // The stamp is the manual clock's reading taken as time since the epoch, and it
            // replaces whatever the test put in `loaded`.
            snapshot.sampledAt = std::chrono::system_clock::time_point(clock->now());
            co_return snapshot;
        };
        hooks->onIsMounted = [this](const MountedVolume&) { return mounted; };
        hooks->onRevealSource = [this](MountedVolume) -> QCoro::Task<> {
            co_await nextTurn();
            // Checked before the plain failure, so the typed error wins if a test sets both.
            if (revealCloudSource)
                throw MountedStoragePropertiesError(MountedStoragePropertiesError::Kind::sourceUnavailable);
            if (revealFailure) throw std::runtime_error(*revealFailure);
        };
        hooks->onRevealVolume = [this](const MountedVolume&) { ++revealsOfVolume; };
        hooks->onForgetPassword = [this](MountedVolume) -> QCoro::Task<> {
            ++forgets;
            co_await nextTurn();
        };
        hooks->onEject = [this](MountedVolume) -> QCoro::Task<> {
            ++ejectCalls;
            co_await ejects.wait();
            // Changes only after the gate opens, so the model sees the storage as mounted for as
            // long as the eject is held.
            if (ejectUnmounts) mounted = false;
        };
        return hooks;
    }
};

MountedVolume localVolume() {
    MountedVolume volume;
    volume.name = "Vault";
    volume.containerPath = "/home/u/Vault.tvc";
    volume.mountPoint = "/media/u/Vault";
    return volume;
}

class PropertiesModelTest : public ::testing::Test {
public:
    PropertiesModelTest() { fake.clock = &clock; }

    MountedStoragePropertiesModel& model(MountedVolume volume = localVolume()) {
        // A second call destroys the earlier model, which leaves references returned before it
        // dangling.
        model_ = std::make_unique<MountedStoragePropertiesModel>(std::move(volume), fake.hooks(), clock);
        model_->onFinish = [this] { ++finishes; };
        return *model_;
    }
    // Starts `task` now; it runs on while the test pumps events.
    void start(QCoro::Task<> task) {
        // Task and flag are passed as parameters because parameters live in the coroutine frame,
        // while captures would die with the temporary lambda at the end of this statement. The
        // index is taken before push_back grows the vector, so the first start gets flag 0, the
        // second flag 1.
        running_.push_back([](QCoro::Task<> inner, bool* done) -> QCoro::Task<> {
            co_await std::move(inner);
            *done = true;
        }(std::move(task), &done_[running_.size()]));
    }
    // Counts in order of start(). A task that throws never sets its flag, because the co_await
    // rethrows before the assignment.
    bool finished(size_t index) const { return done_[index]; }
    static void pump(int turns = 20) {
        // Runs a fixed number of turns without a condition, so it also suits checks that something
        // did not happen.
        for (int turn = 0; turn < turns; ++turn) QCoreApplication::processEvents();
    }

    ManualClock clock;
    RecordingPropertiesHooks fake;
    int finishes = 0;

private:
    std::unique_ptr<MountedStoragePropertiesModel> model_;
    std::vector<QCoro::Task<>> running_;
    // One flag for each start, so a test may start at most eight tasks.
    bool done_[8] = {};
};

TEST_F(PropertiesModelTest, RefreshStoresTheSnapshotOnlyWhileMounted) {
    MountedStoragePropertiesModel& properties = model();
    EXPECT_EQ(properties.snapshot(), MountedStoragePropertiesSnapshot::empty());
    fake.loaded.usedBytes = 10;
    fake.loaded.hasSavedPassword = true;
    // Closed before the first start, so that the first refresh is still loading when the second is
    // called.
    fake.loads.close();
    start(properties.refresh());
    start(properties.refresh());  // while one runs: returns at once
    pump();
    EXPECT_TRUE(finished(1));
    EXPECT_TRUE(properties.isRefreshing());
    EXPECT_EQ(fake.loadStarts.size(), 1u);
    fake.loads.open();
    pump();
    EXPECT_TRUE(finished(0));
    EXPECT_FALSE(properties.isRefreshing());
    EXPECT_EQ(properties.snapshot().usedBytes, 10u);
    EXPECT_TRUE(properties.snapshot().sampledAt.has_value());
    EXPECT_EQ(finishes, 0);

    // Unmounted while a load runs: the loaded snapshot is dropped.
    fake.loaded.usedBytes = 99;
    fake.loads.close();
    start(properties.refresh());
    pump();
    // The storage goes away while the load is held, so the model has to ask again after loading;
    // otherwise 99 would replace the 10 checked below.
    fake.mounted = false;
    fake.loads.open();
    pump();
    EXPECT_TRUE(finished(2));
    EXPECT_EQ(properties.snapshot().usedBytes, 10u);
    EXPECT_FALSE(properties.isRefreshing());
    EXPECT_EQ(finishes, 1);
    // Found unmounted before a load: no load at all.
    start(properties.refresh());
    pump();
    // The two loads are those of the first refresh and of the one that was dropped. The last
    // refresh adds a finish but no load.
    EXPECT_EQ(fake.loadStarts.size(), 2u);
    EXPECT_EQ(finishes, 2);
}

TEST_F(PropertiesModelTest, MonitorSleepsFourSecondsFromTheEndOfEachRefresh) {
    MountedStoragePropertiesModel& properties = model();
    // One second of loading plus four of sleep makes a period of five, hence starts at 0, 5, 10
    // and 15. Sleeping from the start of each load would give 0, 4, 8 and 12 instead.
    fake.loadTakes = seconds(1);
    std::stop_source stop;
    start(properties.monitor(stop.get_token()));
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return fake.loadStarts.size() >= 4; }));
    stop.request_stop();
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return finished(0); }));
    // Only the first four are compared, since the monitor may have begun another load before the
    // stop took hold.
    const std::vector<Clock::Duration> starts(fake.loadStarts.begin(), fake.loadStarts.begin() + 4);
    EXPECT_EQ(starts, (std::vector<Clock::Duration>{seconds(0), seconds(5), seconds(10), seconds(15)}));
    for (size_t i = 0; i + 1 < 4; ++i) EXPECT_EQ(fake.loadStarts[i + 1] - fake.loadEnds[i], seconds(4)) << i;
    // A stopped monitor must not leave its sleep registered with the clock.
    EXPECT_EQ(clock.pendingSleeps(), 0u);
}

TEST_F(PropertiesModelTest, MonitorEndsWhenTheStorageIsGone) {
    MountedStoragePropertiesModel& properties = model();
    std::stop_source stop;
    start(properties.monitor(stop.get_token()));
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return fake.loadStarts.size() >= 2; }));
    fake.mounted = false;
    // No events run between the unmount and this count, so a later load would show as a
    // difference.
    const size_t loadsWhileMounted = fake.loadStarts.size();
    // Waited for before the stop is requested, so the finish comes from the lost mount and not
    // from the stop.
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return finishes > 0; }));
    stop.request_stop();
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return finished(0); }));
    EXPECT_EQ(fake.loadStarts.size(), loadsWhileMounted) << "no load once the storage is gone";
}

TEST_F(PropertiesModelTest, ForgetAsksTheHookOnlyForASavedPassword) {
    MountedStoragePropertiesModel& properties = model();
    start(properties.forgetSavedPassword());
    pump();
    EXPECT_EQ(fake.forgets, 0);

    fake.loaded.hasSavedPassword = true;
    fake.loaded.freeBytes = 5;
    start(properties.refresh());
    pump();
    ASSERT_TRUE(properties.snapshot().hasSavedPassword);
    start(properties.forgetSavedPassword());
    pump();
    EXPECT_TRUE(finished(2));
    EXPECT_EQ(fake.forgets, 1);
    // The fake would still load `true`, so this `false` has to come from the model changing its
    // own snapshot.
    EXPECT_FALSE(properties.snapshot().hasSavedPassword);
    EXPECT_EQ(properties.snapshot().freeBytes, 5u) << "the rest of the snapshot stays";
}

TEST_F(PropertiesModelTest, OneEjectAtATimeAndTheWindowClosesWhenItWorked) {
    MountedStoragePropertiesModel& properties = model();
    fake.ejects.close();
    start(properties.eject());
    pump();
    EXPECT_TRUE(properties.isEjecting());
    start(properties.eject());
    pump();
    EXPECT_TRUE(finished(1));
    EXPECT_EQ(fake.ejectCalls, 1) << "a second eject is ignored";

    // It stayed mounted: enabled again, and refreshed.
    fake.ejects.open();
    pump();
    EXPECT_TRUE(finished(0));
    EXPECT_FALSE(properties.isEjecting());
    // The only load in this test so far is the refresh that follows an eject which left the
    // storage mounted.
    EXPECT_EQ(fake.loadStarts.size(), 1u);
    EXPECT_EQ(finishes, 0);

    fake.ejectUnmounts = true;
    start(properties.eject());
    pump();
    EXPECT_EQ(finishes, 1);
    EXPECT_TRUE(properties.isEjecting()) << "stays ejecting until the window is gone";
}

TEST_F(PropertiesModelTest, ActionFailuresShowUntilTheNextSuccess) {
    MountedVolume cloud = localVolume();
    // The container path still ends in .tvc, so the archive type checked below can only come from
    // the locator's name, whose suffix matches in upper case too.
    cloud.cloudLocator = CloudObjectLocator{CloudProviderKind::dropbox, "acct", "file", "Notes.TVA", 0, std::nullopt};
    MountedStoragePropertiesModel& properties = model(cloud);
    EXPECT_TRUE(properties.isArchive());
    EXPECT_EQ(properties.storageType(), "TVA archive (.tva)");
    EXPECT_EQ(properties.sourceDescription(), "Dropbox \u2014 Notes.TVA");

    fake.revealCloudSource = true;
    start(properties.revealSource());
    pump();
    EXPECT_EQ(properties.errorMessage(), "The source of this mounted storage is no longer available.");
    // Success of another action clears the message as well, not just a repeat of the one that
    // failed.
    start(properties.refresh());
    pump();
    EXPECT_EQ(properties.errorMessage(), std::nullopt);

    fake.revealCloudSource = false;
    // A plain exception shows its own text, whereas the typed error above is turned into a fixed
    // sentence.
    fake.revealFailure = "no file manager";
    start(properties.revealSource());
    pump();
    EXPECT_EQ(properties.errorMessage(), "no file manager");
    fake.revealFailure.reset();
    start(properties.revealSource());
    pump();
    EXPECT_EQ(properties.errorMessage(), std::nullopt);

    properties.revealVolume();
    EXPECT_EQ(fake.revealsOfVolume, 1);
}

}  // namespace
}  // namespace tessarine
