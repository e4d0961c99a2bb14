// The reader edition's live volume manager, with the shipped tessarinefs as
// its host, refuses a cloud storage before it hands anything over: no
// record, token or proxy file is written, nothing is attached and no request
// reaches the provider.

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include "app/volumes/mount_error.h"
#include "cloudcore/records/cloud_mount_records.h"
#include "registry/hand_over_services.h"
#include "tests/app/volumes/system/cloud/live_cloud_mount_scene.h"

namespace tessarine {
namespace {

using testing::LiveCloudMountScene;

TEST(CloudObjectReaderLiveMount, TheEditionRefusesTheStorageAndWritesNothing) {
    testing::TestSecretService secrets;
    if (!secrets.skipReason().empty()) GTEST_SKIP() << secrets.skipReason();
    ASSERT_TRUE(secrets.failure().empty()) << secrets.failure();
    LiveCloudMountScene scene(secrets, TESSARINEFS_PATH, TESSARINE_FIXTURE_EXE);
    ASSERT_TRUE(scene.ready()) << scene.failure();
    VolumeManager& manager = scene.manager();

    const testing::LiveCloudMountOutcome mounted =
        QCoro::waitFor(testing::settledCloudMount(manager, scene.locator(), LiveCloudMountScene::kPassword));
    ASSERT_FALSE(mounted.volume);
    try {
        std::rethrow_exception(mounted.failure);
    } catch (const MountError& error) {
        EXPECT_EQ(error.kind(), MountError::Kind::mountFailed);
        EXPECT_EQ(error.description(),
                  "“Vault” could not be mounted. This edition requires a verified local read-only storage source.");
    } catch (...) {
        ADD_FAILURE() << describeError(mounted.failure);
    }
    for (std::string_view service : {kCloudMountService, handover::kMountTokenService, kCloudMountFailureService})
        EXPECT_EQ(scene.keychain().count(service), 0) << service;
    EXPECT_EQ(LiveCloudMountScene::proxyFiles(), std::vector<std::string>{});
    EXPECT_TRUE(scene.mountsBelowRoot().empty());
    EXPECT_TRUE(scene.fake().api().requests().empty());
    EXPECT_TRUE(scene.fake().content().requests().empty());
    EXPECT_TRUE(manager.volumes().empty());
}

}  // namespace
}  // namespace tessarine
