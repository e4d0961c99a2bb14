// The quit's eject over a volume manager on the fake system: the normal
// quit asks with the quit's buttons, a logout's eject asks nothing; and the
// restore records of its volumes.

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include <cerrno>

#include "app/application/live_application_volumes.h"
#include "app/volumes/keychain_services.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/scripted_alert_presenter.h"
#include "tests/support/secret_service_keychain.h"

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
    EXPECT_GE(fake.fake.count("listModuleMounts"), 2u) << "both legacy passes read the mount table first";
}

// A cloud storage's saved password is found under its storage identifier,
// the one the mount prompt saves it under; its volume ID names nothing.
TEST(LiveApplicationVolumesTest, ACloudVolumeIsRestoredUnderItsStorageIdentifier) {
    testing::TestSecretService secrets;
    if (!secrets.skipReason().empty()) GTEST_SKIP() << secrets.skipReason();
    ASSERT_TRUE(secrets.failure().empty()) << secrets.failure();
    testing::SecretServiceKeychain keychain(secrets);
    const std::string saved = "{\"displayName\":\"d\",\"password\":\"p\",\"sourceDescription\":\"s\",\"version\":1}";

    // The identifier of dropbox, account "abc", file "abc", whatever its name or revision.
    MountedVolume cloud = testing::mountedVolume("Team", "", "/media/test/Team");
    cloud.cloudLocator = CloudObjectLocator{CloudProviderKind::dropbox, "abc", "abc", "Team.tvc", 4096, "r-7"};
    cloud.cloudItemIdentifier = "tvm-item-v2.x";
    // Saved under its volume ID only: no record.
    MountedVolume other = testing::mountedVolume("Other", "", "/media/test/Other");
    other.cloudLocator = CloudObjectLocator{CloudProviderKind::box, "abc", "abc", "Other.tvc", 1, "r-1"};
    keychain.items()->write(std::string(kSavedPasswordService), "4D61E32A-B9FE-5E9A-AA8E-182CEF676CFD",
                            std::vector<uint8_t>(saved.begin(), saved.end()));
    keychain.items()->write(std::string(kSavedPasswordService), other.id.text(),
                            std::vector<uint8_t>(saved.begin(), saved.end()));

    testing::FakeManager fake;
    testing::ScriptedAlertPresenter alerts;
    LiveApplicationVolumes volumes{*fake.manager, alerts};
    const std::vector<MountedStorageRestoreRecord> records =
        QCoro::waitFor(volumes.collectRestoreOnLaunchRecords({cloud, other}));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, MountedStorageRestoreRecord::Kind::cloud);
    EXPECT_EQ(records[0].passwordIdentifier.text(), "4D61E32A-B9FE-5E9A-AA8E-182CEF676CFD");
    EXPECT_EQ(records[0].cloudItemIdentifier, "tvm-item-v2.x");
    EXPECT_TRUE(records[0].readOnly);
}

}  // namespace
}  // namespace tessarine
