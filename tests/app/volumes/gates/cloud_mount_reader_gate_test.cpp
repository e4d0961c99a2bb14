#include <gtest/gtest.h>

#include "tests/app/volumes/cloud/cloud_mount_rig.h"

namespace tessarine {
namespace {

// The reader edition's module cannot serve a proxy: the mount ends before
// the password reaches the keychain or anything is attached.
TEST(CloudMountReaderGate, RefusesBeforeAnythingIsHandedOver) {
    testing::CloudMountRig rig;
    rig.attaches = {testing::cloudAttached("image:0:77", "/media/u/Team Vault 2024")};

    const testing::CloudMountOutcome outcome = rig.mount();

    std::optional<MountError> error = testing::mountError(outcome.error);
    ASSERT_TRUE(error) << outcome.text();
    EXPECT_EQ(error->kind(), MountError::Kind::mountFailed);
    EXPECT_EQ(error->description(),
              "“Team Vault 2024” could not be mounted. This edition requires a verified local read-only storage "
              "source.");
    EXPECT_EQ(error->recoverySuggestion(), std::nullopt);
    for (const char* member : {"clearCloudFailure", "registerCloud", "storeToken", "attachImage",
                               "removeCloudRegistration", "discardToken"}) {
        EXPECT_EQ(rig.fake().count(member), 0u) << member;
    }
    rig.expectNothingLeft();
}

}  // namespace
}  // namespace tessarine
