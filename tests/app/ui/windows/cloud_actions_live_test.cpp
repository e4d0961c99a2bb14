// The coordinator's cloud account hooks as the application binds them: the
// account state on a Secret Service of the test's own, the volume manager of
// a FakeSystem, the busy question in a scripted presenter.

#include <gtest/gtest.h>

#include "app/cloud/cloud_store_io.h"
#include "app/ui/windows/window_coordinator_live_hooks.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/scripted_alert_presenter.h"
#include "tests/support/secret_service_keychain.h"
#include "tests/support/uninstalled_cloud_domain.h"

namespace tessarine {
namespace {

struct LiveCloudHooks {
    LiveCloudHooks() {
        // No legacy cloud mount in the table.
        fixture.fake.run.setDefaultValue(ProcessResult{0, ""});
        LiveWindowServices services{*fixture.manager,
                                    alerts,
                                    fixture.fake.clock,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    {},
                                    {},
                                    {},
                                    {},
                                    {},
                                    {},
                                    {},
                                    {},
                                    testing::uninstalledCloudDomain()};
        hooks = liveWindowCoordinatorHooks(std::move(services)).cloud;
    }

    testing::TestSecretService secrets;
    testing::FakeManager fixture;
    testing::ScriptedAlertPresenter alerts;
    CloudActionHooks hooks;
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
    ASSERT_TRUE(live.hooks.isConnected && live.hooks.disconnect && live.hooks.logOut);
    EXPECT_TRUE(live.hooks.isConnected(box));
    EXPECT_FALSE(live.hooks.isConnected(CloudProviderKind::dropbox));

    // A busy storage of the provider asks; cancelling keeps the account connected.
    MountedVolume busy = testing::mountedVolume("Vault", "Cloud/Vault", "/media/u/Vault");
    busy.cloudLocator = CloudObjectLocator{box, "b-1", "f-1", "Vault.tvc", 1};
    live.fixture.manager->appendVolume(busy);
    live.fixture.fake.unmountAndEject.pushError(PlatformError::posix(EBUSY));
    live.alerts.responses = {kAlertFirstButtonResponse};
    runCloudHook(live.hooks.disconnect(box));
    ASSERT_EQ(live.alerts.shown.size(), 1u);
    EXPECT_EQ(live.alerts.shown[0].buttons[0].title.toStdString(), "Cancel Disconnect");
    EXPECT_TRUE(live.hooks.isConnected(box));

    runCloudHook(live.hooks.disconnect(box));
    EXPECT_TRUE(live.fixture.manager->volumes().empty());
    EXPECT_FALSE(live.hooks.isConnected(box));
    EXPECT_TRUE(CloudStoreIO::loadAccount(box).has_value());

    runCloudHook(live.hooks.logOut(box));
    EXPECT_FALSE(CloudStoreIO::loadAccount(box).has_value());
    EXPECT_EQ(live.alerts.shown.size(), 1u);
}

}  // namespace
}  // namespace tessarine
