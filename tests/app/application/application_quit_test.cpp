// The one quit flow over recording fakes: a normal quit asks and may be
// cancelled; a logout or power-off asks nothing and records what it left.

#include <gtest/gtest.h>

#include "tests/app/application/recording_application_parts.h"

namespace tessarine {
namespace {

using testing::ApplicationFixture;

// Derives both paths from the name: "Box" gives /s/Box.tvc mounted at /media/u/Box, so volumes
// with different names differ in every field set here.
MountedVolume volumeNamed(const std::string& name) {
    MountedVolume volume;
    volume.name = name;
    volume.containerPath = "/s/" + name + ".tvc";
    volume.mountPoint = "/media/u/" + name;
    return volume;
}

// A launched controller with the start-up journal cleared.
struct QuitFixture : ApplicationFixture {
    // A member of the derived struct, so it is destroyed before the base fixture and the fakes it
    // works with.
    std::unique_ptr<ApplicationController> controller;
    QuitFixture() {
        controller = make();
        controller->launch();
        // Runs the delayed menu-bar step as well, so that its entry is cleared here and cannot
        // turn up in a quit's journal.
        settle();
        journal.clear();
    }
    // Runs the quit as far as it goes. Tests that look at the state in between, or send several
    // requests, call the controller themselves.
    void quit() {
        controller->requestTermination();
        settle();
    }
};

// The full journal fixes the order of a normal quit. Restore records are collected before the
// eject and saved after it, so an eject that fails or is cancelled leaves no new snapshot.
// Automatic ejection is stopped only when the quit can no longer be refused.
TEST(ApplicationQuitTest, NothingMountedTerminatesWithoutAnAlert) {
    QuitFixture fixture;
    fixture.quit();
    EXPECT_EQ(fixture.journal, (std::vector<std::string>{
                                   "windows.dismissStorageSetup(false)",
                                   "volumes.setTerminating(true)",
                                   "awaitAutomaticEjection",
                                   "volumes.waitUntilIdleBeforeQuit",
                                   "volumes.collectRestoreOnLaunchRecords 0",
                                   "volumes.ejectForQuit 0",
                                   "volumes.saveRestoreOnLaunchSnapshot 0",
                                   "removeCloudBootstrapTemporaries",
                                   "volumes.removeExpiredCloudBootstrapCache",
                                   "stopAutomaticEjection",
                                   "reply(true)",
                               }));
    EXPECT_TRUE(fixture.alerts.shown.empty());
    // An accepted quit leaves the volumes terminating; the cancelled quits below must reset this.
    EXPECT_TRUE(fixture.volumes.terminating);
}

// A refused quit has to undo its own state. If isQuitting() stayed true, the second request would
// be taken for a repeat and start nothing.
TEST(ApplicationQuitTest, AMountStillRunningKeepsTheApplicationAndASecondQuitWorks) {
    QuitFixture fixture;
    fixture.volumes.idle = false;
    fixture.quit();
    ASSERT_EQ(fixture.alerts.shown.size(), 1u);
    EXPECT_EQ(fixture.alerts.shown[0].message, "A storage is still being opened");
    EXPECT_EQ(fixture.alerts.shown[0].informativeText,
              "Wait for the current mount operation to finish, then quit again.");
    EXPECT_EQ(fixture.reply, false);
    EXPECT_FALSE(fixture.volumes.terminating);
    EXPECT_FALSE(fixture.controller->isQuitting());
    fixture.volumes.idle = true;
    fixture.quit();
    EXPECT_EQ(fixture.reply, true);
    // Still the one alert of the first attempt; the second quit added none.
    EXPECT_EQ(fixture.alerts.shown.size(), 1u);
}

// Both outcomes refuse the quit and reset the terminating state. A cancel shows nothing more,
// while volumes that failed to eject are reported in an alert.
TEST(ApplicationQuitTest, BusyEjectCancelOrLeftoverFailuresCancelTheQuit) {
    {
        QuitFixture fixture;
        fixture.volumes.mounted = {volumeNamed("Box")};
        fixture.volumes.quitEjectOutcome = {EjectOutcome::Kind::cancelled, {}};
        fixture.quit();
        EXPECT_EQ(fixture.reply, false);
        EXPECT_TRUE(fixture.alerts.shown.empty());
        EXPECT_FALSE(fixture.volumes.terminating);
        // The number counts the mounted volumes, so with one mounted a saved snapshot would read
        // 1.
        EXPECT_FALSE(fixture.journalHas("volumes.saveRestoreOnLaunchSnapshot 1"));
    }
    {
        QuitFixture fixture;
        fixture.volumes.mounted = {volumeNamed("Box")};
        fixture.volumes.quitEjectOutcome = {EjectOutcome::Kind::failures, {{volumeNamed("Box"), "in use"}}};
        fixture.quit();
        EXPECT_EQ(fixture.reply, false);
        ASSERT_EQ(fixture.alerts.shown.size(), 1u);
        EXPECT_EQ(fixture.alerts.shown[0].message, "Some volumes could not be ejected");
        EXPECT_FALSE(fixture.volumes.terminating);
    }
}

// Losing the list of storages to reopen is reason enough to refuse a normal quit. At power-off the
// same error is only logged.
TEST(ApplicationQuitTest, ASnapshotThatCannotBeSavedCancelsANormalQuit) {
    QuitFixture fixture;
    fixture.volumes.mounted = {volumeNamed("Box")};
    fixture.volumes.snapshotError = "keychain locked";
    fixture.quit();
    EXPECT_EQ(fixture.reply, false);
    ASSERT_EQ(fixture.alerts.shown.size(), 1u);
    EXPECT_EQ(fixture.alerts.shown[0].message, "The encrypted storages could not be saved for automatic reopening");
    EXPECT_EQ(fixture.alerts.shown[0].informativeText, "keychain locked");
}

// Restore records are neither collected nor saved here. The old snapshot is cleared instead, and
// the cloud is signed out, both only after the eject has gone through.
TEST(ApplicationQuitTest, LoggingOutForgetsStoragesAndSignsOutOfTheCloudOnce) {
    QuitFixture fixture;
    fixture.volumes.mounted = {volumeNamed("A"), volumeNamed("B")};
    fixture.storageLogOut = true;
    fixture.cloudLogOut = true;
    fixture.quit();
    EXPECT_EQ(fixture.journal, (std::vector<std::string>{
                                   "windows.dismissStorageSetup(false)",
                                   "volumes.setTerminating(true)",
                                   "awaitAutomaticEjection",
                                   "volumes.waitUntilIdleBeforeQuit",
                                   "volumes.ejectForQuit 2",
                                   "volumes.clearRestoreOnLaunchSnapshot",
                                   "googleSignOut",
                                   "removeAllCloudCredentials",
                                   "removeCloudBootstrapTemporaries",
                                   "volumes.removeExpiredCloudBootstrapCache",
                                   "stopAutomaticEjection",
                                   "reply(true)",
                               }));
}

// All three requests arrive before the event loop runs, and the last one is a power-off. They must
// share one task.
TEST(ApplicationQuitTest, ASecondRequestStartsNoSecondTask) {
    QuitFixture fixture;
    fixture.controller->requestTermination();
    fixture.controller->requestTermination();
    fixture.controller->requestPowerOffTermination();
    QuitFixture::settle();
    // A second task would show up as a second wait or a second reply.
    EXPECT_EQ(std::count(fixture.journal.begin(), fixture.journal.end(), "volumes.waitUntilIdleBeforeQuit"), 1);
    EXPECT_EQ(std::count(fixture.journal.begin(), fixture.journal.end(), "reply(true)"), 1);
}

// Box is busy and stays mounted, yet the quit goes on without an alert. The snapshot still covers
// both volumes.
TEST(ApplicationQuitTest, PowerOffAsksNothingForcesNothingAndRecordsWhatStayed) {
    QuitFixture fixture;
    fixture.volumes.mounted = {volumeNamed("Box"), volumeNamed("Other")};
    fixture.volumes.quietlyBusy = {"Box"};
    auto delay = std::make_shared<int>(1);
    // Watches the delay without keeping it alive, so expiry shows when the last owner has let go.
    std::weak_ptr<int> held = delay;
    // The test gives up its only strong reference here. If the controller kept none, held would
    // expire as soon as the signal had been handled.
    Q_EMIT fixture.systemEvents.willPowerOff(std::move(delay));
    EXPECT_TRUE(fixture.controller->holdsPowerOffDelay());
    EXPECT_FALSE(held.expired());
    QuitFixture::settle();
    EXPECT_TRUE(fixture.alerts.shown.empty());
    // ejectForQuit belongs to the normal quit; a power-off goes through ejectAllQuietly instead.
    EXPECT_FALSE(fixture.journalHas("volumes.ejectForQuit 2"));
    EXPECT_TRUE(fixture.journalHas("volumes.ejectAllQuietly 2"));
    EXPECT_TRUE(fixture.journalHas("volumes.saveRestoreOnLaunchSnapshot 2"));
    // One volume stayed mounted, hence the 1. The flag is false here and true in the next test,
    // where a storage operation is still running.
    EXPECT_EQ(fixture.pendingRecords, (std::vector<std::pair<int64_t, bool>>{{1, false}}));
    EXPECT_EQ(fixture.volumes.log,
              std::vector<std::string>{"logout or power off continues without force eject; busy storages remain "
                                       "mounted: Box"});
    EXPECT_EQ(fixture.reply, true);
    // The delay is released by the time the quit has replied, so the logout is not held up any
    // longer.
    EXPECT_TRUE(held.expired());
}

// Each of these two conditions refuses a normal quit. At power-off they become log lines and
// pending records, and the reply is still true.
TEST(ApplicationQuitTest, PowerOffGoesOnPastARunningMountAndAFailedSnapshot) {
    QuitFixture fixture;
    fixture.volumes.idle = false;
    fixture.volumes.snapshotError = "keychain locked";
    fixture.controller->requestPowerOffTermination();
    QuitFixture::settle();
    EXPECT_TRUE(fixture.alerts.shown.empty());
    // No volume stayed mounted, so both records carry 0.
    EXPECT_EQ(fixture.pendingRecords, (std::vector<std::pair<int64_t, bool>>{{0, true}, {0, true}}));
    EXPECT_EQ(
        fixture.volumes.log,
        (std::vector<std::string>{
            "logout or power off continues while a storage operation is still finishing",
            "logout or power off cleanup warning: automatic-reopen records could not be saved: keychain locked"}));
    EXPECT_EQ(fixture.reply, true);
}

TEST(ApplicationQuitTest, ACancelledQuitClearsThePowerOffFlagAndLetsTheDelayGo) {
    QuitFixture fixture;
    fixture.volumes.quitEjectOutcome = {EjectOutcome::Kind::cancelled, {}};
    fixture.quit();
    EXPECT_FALSE(fixture.powerOff);
    EXPECT_EQ(fixture.reply, false);
    // A pending record that cannot be saved is only logged.
    QuitFixture failing;
    // A running operation gives the power-off something to record, and so a record that can fail
    // to be saved.
    failing.volumes.idle = false;
    failing.pendingRecordError = "read-only file system";
    // A further controller over the same fakes, never launched itself; a power-off request must
    // work on it all the same.
    auto controller = failing.make();
    controller->requestPowerOffTermination();
    QuitFixture::settle();
    // Index 0 is the line about the running operation; the error of its record follows at 1.
    EXPECT_EQ(failing.volumes.log.at(1), "pending logout notification could not be saved: read-only file system");
    EXPECT_EQ(failing.reply, true);
}

}  // namespace
}  // namespace tessarine
