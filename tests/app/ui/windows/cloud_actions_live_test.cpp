// The coordinator's cloud actions as the application binds them: the
// account state and saved passwords on a Secret Service of the test's own,
// the volume manager of a FakeSystem, the questions in a scripted presenter.

#include <gtest/gtest.h>

#include "app/cloud/cloud_store_io.h"
#include "app/ui/windows/window_coordinator_live_hooks.h"
#include "app/volumes/keychain_services.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/live_window_services.h"
#include "tests/support/scripted_alert_presenter.h"
#include "tests/support/secret_service_keychain.h"

namespace tessarine {
namespace {

struct LiveCloudHooks {
    LiveCloudHooks() {
        // No legacy cloud mount in the table.
        fixture.fake.listModuleMounts.setDefaultValue(std::vector<ExistingFSKitMount>{});
        LiveWindowServices services = testing::liveWindowServices(*fixture.manager, alerts, fixture.fake.clock);
        all = liveWindowCoordinatorHooks(std::move(services));
        cloud = all.cloud;
    }

    testing::TestSecretService secrets;
    testing::FakeManager fixture;
    testing::ScriptedAlertPresenter alerts;
    AppWindowCoordinator::Hooks all;
    std::shared_ptr<CloudActions> cloud;
};

void runCloudHook(QCoro::Task<> task) { QCoro::waitFor(std::move(task)); }

TEST(CloudActionLiveHooks, DisconnectAndLogOutChangeTheStoredAccountAfterTheEject) {
    LiveCloudHooks live;
    if (!live.secrets.skipReason().empty()) GTEST_SKIP() << live.secrets.skipReason();
    ASSERT_TRUE(live.secrets.failure().empty()) << live.secrets.failure();
    testing::SecretServiceKeychain keychain(live.secrets);
    const CloudProviderKind box = CloudProviderKind::box;
    CloudStoreIO::saveCredential(CloudStoreIO::CredentialRecord{{"t", "r", 1}, box, "b-1"},
                                 CloudAccountRecord{box, "b-1", "Ann", "ann@example.org"});
    ASSERT_NE(live.cloud, nullptr);
    EXPECT_TRUE(live.cloud->isConnected(box));
    EXPECT_FALSE(live.cloud->isConnected(CloudProviderKind::dropbox));

    // A busy storage of the provider asks; cancelling keeps the account connected.
    MountedVolume busy = testing::mountedVolume("Vault", "Cloud/Vault", "/media/u/Vault");
    busy.cloudLocator = CloudObjectLocator{box, "b-1", "f-1", "Vault.tvc", 1};
    live.fixture.manager->appendVolume(busy);
    live.fixture.fake.unmountAndEject.pushError(PlatformError::posix(EBUSY));
    live.alerts.responses = {kAlertFirstButtonResponse};
    runCloudHook(live.cloud->disconnect(box));
    ASSERT_EQ(live.alerts.shown.size(), 1u);
    EXPECT_EQ(live.alerts.shown[0].buttons[0].title.toStdString(), "Cancel Disconnect");
    EXPECT_TRUE(live.cloud->isConnected(box));

    runCloudHook(live.cloud->disconnect(box));
    EXPECT_TRUE(live.fixture.manager->volumes().empty());
    EXPECT_FALSE(live.cloud->isConnected(box));
    EXPECT_TRUE(CloudStoreIO::loadAccount(box).has_value());

    runCloudHook(live.cloud->logOut(box));
    EXPECT_FALSE(CloudStoreIO::loadAccount(box).has_value());
    EXPECT_EQ(live.alerts.shown.size(), 1u);
}

// The context menu's forget on the live hooks: only a storage file with a
// revision is one, and its saved password is the one under the identifier of
// its provider, account and file.
TEST(CloudActionLiveHooks, ForgettingACloudStoragesPasswordRemovesTheOneSavedUnderItsIdentifier) {
    struct Row {
        const char* label;
        std::optional<std::string> revision;
        bool forgotten;
    };
    const std::vector<Row> rows = {{"with a revision", "r-7", true}, {"without a revision", std::nullopt, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        LiveCloudHooks live;
        if (!live.secrets.skipReason().empty()) GTEST_SKIP() << live.secrets.skipReason();
        ASSERT_TRUE(live.secrets.failure().empty()) << live.secrets.failure();
        testing::SecretServiceKeychain keychain(live.secrets);
        const std::string service(kSavedPasswordService);
        const std::string saved =
            "{\"displayName\":\"d\",\"password\":\"p\",\"sourceDescription\":\"s\",\"version\":1}";
        keychain.items()->write(service, "4D61E32A-B9FE-5E9A-AA8E-182CEF676CFD",
                                std::vector<uint8_t>(saved.begin(), saved.end()));

        CloudFileProviderItemIdentity item;
        item.provider = CloudProviderKind::dropbox;
        item.accountID = "abc";
        item.fileID = "abc";
        item.name = "Team.tvc";
        item.size = 4096;
        item.revision = row.revision;
        live.alerts.responses = {kAlertFirstButtonResponse};
        AppWindowCoordinator coordinator(*live.fixture.manager, live.all);
        coordinator.performCloudContextAction(
            {CloudContextAction::forgetPassword, "tvm-item-v2.team", item, CloudProviderKind::dropbox});
        if (row.forgotten) {
            EXPECT_TRUE(testing::pumpUntil([&] { return keychain.items()->count(service) == 0; }));
            EXPECT_EQ(live.alerts.shown.size(), 1u);
        } else {
            // Refused before any question or work starts.
            EXPECT_TRUE(live.alerts.shown.empty());
            EXPECT_EQ(keychain.items()->count(service), 1);
        }
    }
}

}  // namespace
}  // namespace tessarine
