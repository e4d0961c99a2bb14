// The quit's eject over a volume manager on the fake system: the normal
// quit asks with the quit's buttons, a logout's eject asks nothing.

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include <cerrno>

#include "app/application/live_application_volumes.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/scripted_alert_presenter.h"

namespace tessarine {
namespace {

struct BusyVolumeFixture {
    BusyVolumeFixture() {
        fake.manager->appendVolume(testing::mountedVolume("Box", "/s/Box.tvc", "/media/test/Box"));
        fake.fake.unmountAndEject.setDefault([](StorageURL) { throw PlatformError::posix(EBUSY); });
    }
    testing::FakeManager fake;
    testing::ScriptedAlertPresenter alerts;
    LiveApplicationVolumes volumes{*fake.manager, alerts};
};

TEST(LiveApplicationVolumesTest, QuitEjectAsksWithTheQuitsButtonsAndCancels) {
    BusyVolumeFixture fixture;
    const EjectOutcome outcome = QCoro::waitFor(fixture.volumes.ejectForQuit(fixture.volumes.volumes()));
    EXPECT_EQ(outcome.kind, EjectOutcome::Kind::cancelled);
    ASSERT_EQ(fixture.alerts.shown.size(), 1u);
    std::vector<QString> titles;
    for (const AlertButton& button : fixture.alerts.shown[0].buttons) titles.push_back(button.title);
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Cancel Quit"), titles.end());
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Force Eject and Quit"), titles.end());
    EXPECT_EQ(fixture.volumes.volumes().size(), 1u);
}

TEST(LiveApplicationVolumesTest, QuietEjectAsksNothingAndAnswersWhatStayed) {
    BusyVolumeFixture fixture;
    const std::vector<VolumeEjectFailure> failures =
        QCoro::waitFor(fixture.volumes.ejectAllQuietly(fixture.volumes.volumes()));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].volume.name, "Box");
    EXPECT_TRUE(fixture.alerts.shown.empty());
    EXPECT_TRUE(fixture.fake.fake.count("unmountAndEject") >= 1);
}

// The cloud drives are brought up after the start-up clean-up, which
// removes every namespace mount an earlier process left.
TEST(LiveApplicationVolumesTest, TheWorkAfterTheStartUpCleanUpWaitsForItsEnd) {
    testing::FakeManager fake;
    testing::ScriptedAlertPresenter alerts;
    std::vector<size_t> orphanPassesSeen;
    LiveApplicationVolumes volumes{*fake.manager, alerts, [&]() -> QCoro::Task<> {
                                       orphanPassesSeen.push_back(fake.fake.count("removeOrphanedVolumes"));
                                       co_return;
                                   }};
    volumes.start(true);
    // Both start-up tasks end before the manager goes.
    bool startupEnded = false;
    const auto awaitStartup = [&]() -> QCoro::Task<> {
        co_await fake.manager->awaitStartupTasks();
        startupEnded = true;
    };
    QCoro::Task<> startup = awaitStartup();
    ASSERT_TRUE(testing::pumpUntil([&] { return startupEnded && !orphanPassesSeen.empty(); }));
    EXPECT_EQ(orphanPassesSeen, std::vector<size_t>{1});
    EXPECT_GE(fake.fake.count("run"), 2u) << "both legacy passes read the mount table first";
}

}  // namespace
}  // namespace tessarine
