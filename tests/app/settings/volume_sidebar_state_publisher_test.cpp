// The sidebar's state publisher over the real snapshot file (a private
// runtime directory), the saved-password store over a Secret Service of the
// test's own, and the volumes of a manager over FakeSystem, whose neighbours
// answer the password identities.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoro/QCoroTask>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "app/records/saved_passwords.h"
#include "app/settings/volume_sidebar_state_publisher.h"
#include "app/volumes/volume_manager.h"
#include "findersync/volume_sidebar_store.h"
#include "platform/random/random_uuid.h"
#include "tests/support/fake_system.h"
#include "tests/support/private_runtime_directory.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/secret_service_keychain.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

// Lets a volume's saved-password look-up wait until the test releases it.
class HeldLookup {
public:
    // Arms the gate for one identifier and clears reached_, so that a later reached() speaks of
    // this hold and not of an earlier one.
    void hold(const Uuid& id) {
        std::lock_guard guard(lock_);
        held_ = id;
        reached_ = false;
    }
    // held_ is emptied under the lock before the wake-up, because the waiter checks it again and
    // would go back to sleep if it still had a value. With nobody waiting the call just opens the
    // gate.
    void release() {
        std::lock_guard guard(lock_);
        held_.reset();
        changed_.notify_all();
    }
    // Stays true after release() until the next hold().
    bool reached() {
        std::lock_guard guard(lock_);
        return reached_;
    }
    // Runs inside the publisher's password look-up. An identifier that is not held goes straight
    // through. The held one blocks here, and wait() gives up the lock meanwhile, so reached() and
    // release() can still get in from the test's thread.
    void pass(const Uuid& id) {
        std::unique_lock guard(lock_);
        if (!held_ || !(*held_ == id)) return;
        reached_ = true;
        changed_.wait(guard, [&] { return !held_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::optional<Uuid> held_;
    bool reached_ = false;
};

// Members are built in the order of their declaration and destroyed in reverse, and several lean
// on earlier ones: root needs runtime, mountRoot needs root, and manager uses the clock and
// neighbours of fake.
class SidebarPublisherTest : public ::testing::Test {
protected:
    SidebarPublisherTest() {
        VolumeManager::Environment environment;
        environment.clock = &fake.clock;
        // cloudIdentity is read when the question is asked, not now, so a test can set it after
        // the fixture is built. The answer is the same for whatever locator is given.
        fake.cloudFiles.cloudStorageIdentifier = [this](CloudObjectLocator) { return cloudIdentity; };
        environment.neighbours = fake.neighbours();
        environment.defaults.emplace(std::filesystem::path(folder.path()) / "defaults.json");
        manager = std::make_unique<VolumeManager>(
            fake.system(), [](const ImportantNotificationEvent&) {}, std::move(environment));
    }
    // Lets go a look-up still waiting when a test ends early. The body runs before the members are
    // destroyed, so the mutex and condition variable are still there to be used.
    ~SidebarPublisherTest() override { held.release(); }
    // A skip or a fatal failure here keeps the test body from running, so the tests can count on
    // keychain being set.
    void SetUp() override {
        if (!secrets.skipReason().empty()) GTEST_SKIP() << secrets.skipReason();
        ASSERT_TRUE(secrets.failure().empty()) << secrets.failure();
        keychain.emplace(secrets);
    }

    // Both callbacks capture the fixture, so the publisher must not outlive it. A second publisher
    // made here stands for a restarted process: it shares the stored file with the first but not
    // its members.
    std::unique_ptr<VolumeSidebarStatePublisher> makePublisher() {
        return std::make_unique<VolumeSidebarStatePublisher>(
            [this](const MountedVolume& volume) { return manager->orphanStorageIdentity(volume); },
            [this](const Uuid& identifier) {
                // The gate comes before the store is asked, so a held look-up has no answer yet
                // while it waits.
                held.pass(identifier);
                return SavedPasswordStore::hasPassword(identifier);
            });
    }
    // The identifier is random on every call, so two volumes of the same name still count as
    // different ones for the gate and the password store.
    MountedVolume volumeAt(const std::string& name) const {
        MountedVolume volume;
        volume.id = randomUuid();
        volume.name = name;
        volume.containerPath = folder.file(name + ".tvc");
        volume.mountPoint = root + "/" + name;
        return volume;
    }
    // Publishes the manager's volumes as they stand.
    void publish(VolumeSidebarStatePublisher& publisher) const {
        // Returns when the publication has ended, so the file can be read directly afterwards.
        QCoro::waitFor(publisher.publish(manager->volumes()));
    }
    // Makes the manager's volumes those of `volumes`, as the mount and eject roads leave them.
    void mountOnly(const std::vector<MountedVolume>& volumes) const {
        // The front volume is copied first, since a reference into the list would not survive its
        // removal. Appending then keeps the order of `volumes`, which the tests rely on when they
        // index storages.
        while (!manager->volumes().empty()) {
            const MountedVolume gone = manager->volumes().front();
            manager->removeVolume(gone);
        }
        for (const MountedVolume& volume : volumes) manager->appendVolume(volume);
    }
    std::string stateFile() const {
        return runtime.tessarineDirectory() + "/" + kVolumeSidebarSuite + "/" + kVolumeSidebarStateName;
    }

    testing::PrivateRuntimeDirectory runtime;
    const std::string root = runtime.path() + "/media";
    testing::ScopedEnvironment mountRoot{"TESSARINE_MOUNT_ROOT", root.c_str()};
    testing::TestSecretService secrets;
    std::optional<testing::SecretServiceKeychain> keychain;
    testing::TemporaryFolder folder;
    testing::FakeSystem fake;
    std::optional<Uuid> cloudIdentity;
    std::unique_ptr<VolumeManager> manager;
    HeldLookup held;
};

// Three publishers share one file: the first makes a token, the second takes it over, and the
// third meets a spoilt file and has to make another.
TEST_F(SidebarPublisherTest, OneTokenPerProcessKeptAcrossRestartsUnlessTheStoredStateIsBad) {
    auto publisher = makePublisher();
    EXPECT_EQ(publisher->authorizationToken(), std::nullopt);
    publish(*publisher);
    const auto first = readVolumeSidebarSnapshot();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->storages.empty());
    ASSERT_EQ(publisher->authorizationToken(), first->authorizationToken);
    mountOnly({volumeAt("A")});
    publish(*publisher);
    EXPECT_EQ(readVolumeSidebarSnapshot()->authorizationToken, first->authorizationToken);

    auto restarted = makePublisher();
    publish(*restarted);
    EXPECT_EQ(restarted->authorizationToken(), first->authorizationToken);

    // The text is well-formed JSON and still carries the old token, so a different token
    // afterwards shows that the state was refused as a whole. The temporary stream closes at the
    // end of the statement, before the next publisher reads.
    std::ofstream(stateFile()) << "{\"authorizationToken\":\"" << first->authorizationToken.text()
                               << "\",\"storages\":[],\"version\":2}";
    auto afterDamage = makePublisher();
    publish(*afterDamage);
    ASSERT_TRUE(afterDamage->authorizationToken());
    EXPECT_NE(*afterDamage->authorizationToken(), first->authorizationToken);
    EXPECT_EQ(readVolumeSidebarSnapshot()->authorizationToken, *afterDamage->authorizationToken());
}

// The older publication is stopped inside its look-up, a newer one runs to its end, and then the
// older one is let go to show that it leaves the newer result in place.
TEST_F(SidebarPublisherTest, OnlyTheNewestOfOverlappingPublicationsWrites) {
    auto publisher = makePublisher();
    publish(*publisher);
    const MountedVolume slow = volumeAt("Slow");
    const MountedVolume quick = volumeAt("Quick");
    // Must come before the publication starts, or the look-up could pass before the gate is
    // closed.
    held.hold(slow.id);
    mountOnly({slow});
    // Kept without waiting for it. The look-up has to block on another thread, or the loop below
    // would never get its turn.
    auto older = publisher->publish(manager->volumes());
    while (!held.reached()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // The list changes while the first build is still looking up its password.
    mountOnly({quick});
    // Ends although the first look-up is still held, so publications do not queue behind one
    // another.
    publish(*publisher);
    EXPECT_EQ(readVolumeSidebarSnapshot()->storages.at(0).mountPoint, quick.mountPoint);
    held.release();
    // The older task must have ended before the file is read again; an earlier reading could miss
    // a late write.
    QCoro::waitFor(std::move(older));
    const auto stored = readVolumeSidebarSnapshot();
    ASSERT_EQ(stored->storages.size(), 1u);
    EXPECT_EQ(stored->storages[0].mountPoint, quick.mountPoint);
    // Counts the empty list, Slow and Quick: the publication that wrote nothing has its number
    // too.
    EXPECT_EQ(publisher->generation(), 3);
}

TEST_F(SidebarPublisherTest, StoragesAsTheSidebarSeesThem) {
    const std::string secretTool = testing::findProgram("secret-tool");
    if (secretTool.empty()) GTEST_SKIP() << "secret-tool is not installed";
    // Asks the service through a separate program, independently of SavedPasswordStore. A result
    // of 0 means that the record was found.
    const auto lookUp = [&](const Uuid& account) {
        return testing::runWithEnvironment(
            {secretTool, "lookup", "service", std::string(SavedPasswordStore::service), "account", account.text()},
            secrets.environment(), "", nullptr);
    };
    auto publisher = makePublisher();
    MountedVolume local = volumeAt("Local");
    SavedPasswordStore::save("secret", local.id, "Local", local.containerPath);
    MountedVolume cloud = volumeAt("Cloud");
    cloud.cloudLocator = CloudObjectLocator{CloudProviderKind::box, "account", "file", "Cloud.tvc", 4096};
    // Differs from cloud.id, under which nothing is saved, so a look-up by the wrong identifier
    // would show no password.
    cloudIdentity = randomUuid();
    // Another client of the service stores the cloud storage's record.
    ASSERT_EQ(testing::runWithEnvironment({secretTool, "store", "--label=Cloud", "service",
                                           std::string(SavedPasswordStore::service), "account", cloudIdentity->text()},
                                          secrets.environment(),
                                          R"({"version":1,"password":"secret","displayName":"Cloud",)"
                                          R"("sourceDescription":"Box"})",
                                          nullptr),
              0);
    MountedVolume native = volumeAt("Native");
    native.nativeSessionID = randomUuid();
    native.nativePasswordIdentifier = randomUuid();

    // A native container whose inner volumes are not listed yet is left out.
    mountOnly({local, cloud, native});
    publish(*publisher);
    auto stored = readVolumeSidebarSnapshot();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->storages.size(), 2u);
    EXPECT_TRUE(stored->storages[0].hasSavedPassword);
    EXPECT_TRUE(stored->storages[1].hasSavedPassword);  // under the cloud identity, not its ID
    EXPECT_EQ(stored->storages[1].nativeDevice, std::nullopt);

    // With two inner volumes the storage is expected to take the first one's device as its
    // nativeDevice and to list both in nativeMounts.
    native.nativeVolumes = {
        NativeTVCVolume{"/dev/loop7p1", std::nullopt, "ext4", StorageURL::fileURL(root + "/Native")},
        NativeTVCVolume{"/dev/loop7p2", std::nullopt, "ext4", StorageURL::fileURL(root + "/Native 2")}};
    SavedPasswordStore::forget(local.id);
    ASSERT_NE(lookUp(local.id), 0) << "the record is gone for every client";
    ASSERT_EQ(lookUp(*cloudIdentity), 0);
    // The manager was given copies, so the inner volumes added to native reach it only by mounting
    // the list again.
    mountOnly({local, cloud, native});
    publish(*publisher);
    stored = readVolumeSidebarSnapshot();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->storages.size(), 3u);
    EXPECT_FALSE(stored->storages[0].hasSavedPassword);
    EXPECT_EQ(stored->storages[2].nativeDevice, "/dev/loop7p1");
    EXPECT_EQ(stored->storages[2].nativeMounts,
              (std::vector<VolumeSidebarSnapshot::NativeMount>{{root + "/Native", "/dev/loop7p1"},
                                                               {root + "/Native 2", "/dev/loop7p2"}}));
    EXPECT_FALSE(stored->storages[2].hasSavedPassword);

    // Five storages break the snapshot's rules: nothing is written.
    struct stat before {};
    // The inode is noted because equal contents alone would not reveal a file replaced by one with
    // the same text.
    ASSERT_EQ(::stat(stateFile().c_str(), &before), 0);
    mountOnly({volumeAt("A"), volumeAt("B"), volumeAt("C"), volumeAt("D"), volumeAt("E")});
    publish(*publisher);
    EXPECT_EQ(readVolumeSidebarSnapshot(), stored);
    struct stat after {};
    ASSERT_EQ(::stat(stateFile().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

}  // namespace
}  // namespace tessarine
