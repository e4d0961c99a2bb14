// A storage made by the full edition and kept on the loopback Dropbox fake,
// mounted by mountCloudObject over the live system and the full edition's
// tessarinefs: diff(1) compares the volume with the tree the storage was
// made from, and what an eject or a failed mount leaves is read from the
// mount table, /proc, the proxy folder and the keychain.

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include <string>
#include <vector>

#include "app/volumes/mount_error.h"
#include "cloudcore/records/cloud_mount_records.h"
#include "registry/hand_over_services.h"
#include "tests/app/volumes/system/cloud/live_cloud_mount_scene.h"

namespace tessarine {
namespace {

using testing::LiveCloudMountScene;

using handover::kMountTokenService;

// Whether the keychain answers that it holds no item of the service for the mount.
bool holdsNoItem(KeychainItems& keychain, std::string_view service, const Uuid& mountID) {
    // A keychain that fails to answer gives false too, so a broken one can't pass for an empty
    // one.
    const KeychainResult<bool> found = keychain.exists(service, mountID.text());
    return found.ok() && !found.value();
}

// Returns the log's "attempt 1/3: attaching ..." lines, one for each try at mounting, without
// whatever precedes the word "attempt". Other lines about an attempt are dropped.
std::vector<std::string> attemptLines(const std::string& log) {
    std::vector<std::string> lines;
    for (size_t at = log.find("attempt "); at != std::string::npos; at = log.find("attempt ", at + 1)) {
        // On a last line without a newline, find gives npos and substr stops at the end of the
        // log.
        const std::string line = log.substr(at, log.find('\n', at) - at);
        if (line.find(": attaching ") != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// The failure must not be null, as rethrowing a null pointer is undefined. The caller below has
// checked that there is no volume, and settledCloudMount then always carries a failure. Any other
// exception type comes back as nullopt.
std::optional<MountError> cloudMountError(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const MountError& caught) {
        return caught;
    } catch (...) {
        return std::nullopt;
    }
}

class CloudObjectLiveMount : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies can
        // dereference scene_ unchecked.
        if (const std::string reason = LiveCloudMountScene::skipReason(); !reason.empty()) GTEST_SKIP() << reason;
        if (!secrets_.skipReason().empty()) GTEST_SKIP() << secrets_.skipReason();
        // A missing prerequisite skips the test, but a secret service that is usable here and
        // still failed is a failure.
        ASSERT_TRUE(secrets_.failure().empty()) << secrets_.failure();
        scene_.emplace(secrets_, TESSARINEFS_PATH, TESSARINE_FIXTURE_EXE);
        ASSERT_TRUE(scene_->ready()) << scene_->failure();
    }

    // Declared before scene_ so that it outlives it: the scene's keychain is made from this
    // service, and its destructor still has mounts to take down.
    testing::TestSecretService secrets_;
    std::optional<LiveCloudMountScene> scene_;
};

TEST_F(CloudObjectLiveMount, TheVolumeHoldsTheStoragesTreeAndItsEjectLeavesNothing) {
    LiveCloudMountScene& scene = *scene_;
    VolumeManager& manager = scene.manager();
    const testing::LiveCloudMountOutcome mounted =
        QCoro::waitFor(testing::settledCloudMount(manager, scene.locator(), LiveCloudMountScene::kPassword));
    ASSERT_FALSE(mounted.failure) << describeError(mounted.failure) << "\n" << manager.log().toStdString();
    const MountedVolume& volume = *mounted.volume;
    EXPECT_EQ(scene.mountsBelowRoot(), std::vector<std::string>{volume.mountPoint});
    EXPECT_TRUE(volume.readOnly);
    // Both are optional and are dereferenced below, so the test has to stop here if either is
    // absent.
    ASSERT_TRUE(volume.attachedDisk && volume.backingImagePath);
    EXPECT_TRUE(volume.attachedDisk->starts_with("image:")) << *volume.attachedDisk;
    EXPECT_EQ(volume.containerPath, "Dropbox: Vault.tvc");
    std::string differences;
    // diff exits with 0 only when both trees match; differences give 1 and trouble 2, and its
    // output becomes the message.
    EXPECT_EQ(testing::runProgram({"diff", "-r", scene.tree(), volume.mountPoint}, &differences), 0) << differences;
    // One attempt; the module took the token when it mounted.
    EXPECT_EQ(attemptLines(manager.log().toStdString()).size(), 1u) << manager.log().toStdString();
    EXPECT_TRUE(holdsNoItem(scene.keychain(), kMountTokenService, volume.id));
    const std::string proxy = *volume.backingImagePath;
    // Shows that the search does find the host while it runs; without this, the empty result after
    // the eject would prove nothing.
    ASSERT_FALSE(LiveCloudMountScene::processesNaming(proxy).empty()) << "no host serves " << proxy;

    // The eject gets its own copy of the volume, so the mount point and id can still be read for
    // the checks that follow.
    const std::exception_ptr ejected = QCoro::waitFor(testing::settledCloudEject(manager, volume)).failure;
    ASSERT_FALSE(ejected) << describeError(ejected) << "\n" << manager.log().toStdString();
    EXPECT_TRUE(manager.volumes().empty());
    EXPECT_TRUE(scene.mountsBelowRoot().empty());
    EXPECT_TRUE(LiveCloudMountScene::processesNaming(proxy).empty()) << "a host outlived the eject";
    EXPECT_FALSE(std::filesystem::exists(volume.mountPoint));
    EXPECT_EQ(LiveCloudMountScene::proxyFiles(), std::vector<std::string>{});
    for (std::string_view service : {kCloudMountService, kMountTokenService, kCloudMountFailureService})
        EXPECT_TRUE(holdsNoItem(scene.keychain(), service, volume.id)) << service;
}

// Nothing is mounted here, so there is no volume to take an id or a proxy path from; the checks
// for leftovers go by service and by folder instead.
TEST_F(CloudObjectLiveMount, AWrongPasswordIsRefusedAfterOneAttemptAndLeavesNothing) {
    LiveCloudMountScene& scene = *scene_;
    VolumeManager& manager = scene.manager();
    const testing::LiveCloudMountOutcome mounted =
        QCoro::waitFor(testing::settledCloudMount(manager, scene.locator(), "not the password"));
    // The message is evaluated only on failure, when the volume is there to dereference.
    ASSERT_FALSE(mounted.volume) << mounted.volume->mountPoint;
    const std::string log = manager.log().toStdString();
    const std::optional<MountError> error = cloudMountError(mounted.failure);
    ASSERT_TRUE(error) << describeError(mounted.failure);
    EXPECT_EQ(error->kind(), MountError::Kind::invalidPassword) << error->description() << "\n" << log;
    EXPECT_EQ(error->description(), "The password for “Vault” is incorrect.");
    // Comparing the whole list shows that a wrong password ends the mount at 1/3, with no second
    // or third try.
    EXPECT_EQ(attemptLines(log), std::vector<std::string>{"attempt 1/3: attaching Dropbox object Vault for Disk "
                                                          "Arbitration…"})
        << log;
    EXPECT_TRUE(scene.mountsBelowRoot().empty());
    EXPECT_EQ(LiveCloudMountScene::proxyFiles(), std::vector<std::string>{});
    // Without a mount id, the items of each service are counted as a whole.
    for (std::string_view service : {kCloudMountService, kMountTokenService, kCloudMountFailureService})
        EXPECT_EQ(scene.keychain().count(service), 0) << service;
    // A host's command line names its proxy file, so searching for the folder finds a host of any
    // proxy in it.
    EXPECT_TRUE(LiveCloudMountScene::processesNaming(cloudProxyDirectory()).empty()) << "a host outlived the mount";
    EXPECT_TRUE(manager.volumes().empty());
}

}  // namespace
}  // namespace tessarine
