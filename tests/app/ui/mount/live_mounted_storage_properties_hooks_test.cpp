// The properties model's live hooks over a volume manager of fakes and an
// in-memory keychain.

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include "app/records/saved_passwords.h"
#include "app/ui/mount/live_mounted_storage_properties_hooks.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/memory_keychain_items.h"
#include "tests/support/scoped_keychain_value.h"

namespace tessarine {
namespace {

// What the live hooks handed to the services around them.
struct RecordedServices final : MountedStoragePropertiesModel::LiveServices {
    std::vector<std::string> revealedFiles;
    std::vector<std::string> openedFolders;
    std::vector<std::string> revealedCloudItems;
    std::vector<std::string> signalledContainers;
    int sidebarRefreshes = 0;
    std::vector<std::string> ejected;

    void revealFile(const std::string& path) override { revealedFiles.push_back(path); }
    void openFolder(const std::string& path) override { openedFolders.push_back(path); }
    // With cloud items available, a cloud reveal that fails below can only be missing the volume's
    // own item identifier.
    bool hasCloudItems() const override { return true; }
    QCoro::Task<> revealCloudItem(std::string item) override {
        revealedCloudItems.push_back(item);
        co_return;
    }
    QCoro::Task<> signalCloudContainer(std::string item) override {
        signalledContainers.push_back(item);
        co_return;
    }
    void refreshSidebar() override { ++sidebarRefreshes; }
    QCoro::Task<> ejectInteractively(MountedVolume volume) override {
        ejected.push_back(volume.name);
        co_return;
    }
};

// The error an awaited hook threw, as text; "" for none.
QCoro::Task<std::string> liveHookError(QCoro::Task<> task) {
    std::string text;
    try {
        // Awaiting the task rethrows here what the hook threw. Only Error becomes text; another
        // exception type passes through to waitFor and fails the test.
        co_await std::move(task);
    } catch (const Error& error) {
        text = error.description();
    }
    co_return text;
}

TEST(MountedStoragePropertiesLiveHooks, ReachTheManagerAndTheServices) {
    // Declared first and so destroyed last: the saves and lookups below all have to meet the
    // in-memory keychain, not the one of the person running the test.
    ScopedKeychainValue keychain(std::make_shared<MemoryKeychainItems>());
    testing::FakeManager fixture;
    // The mount point is a real directory on Linux, so used and free bytes can be measured, while
    // the storage file does not exist, which is why the snapshot carries no file size.
    MountedVolume local = testing::mountedVolume("A", "/s/a.tvc", "/dev/shm");
    MountedVolume cloud = testing::mountedVolume("C", "/s/c.tvc", "/media/ada/C");
    // The cloud volume has a locator but no item identifier yet, and it is not appended to the
    // manager, so it counts as not mounted.
    cloud.cloudLocator = CloudObjectLocator{CloudProviderKind::box, "acct", "file", "C.tvc", 0, std::nullopt};
    fixture.manager->appendVolume(local);
    const auto services = std::make_shared<RecordedServices>();
    const RecordedServices& recorded = *services;
    LiveMountedStoragePropertiesHooks hooks(*fixture.manager, services);

    EXPECT_TRUE(hooks.isMounted(local));
    EXPECT_FALSE(hooks.isMounted(cloud));

    // The password is filed under the identity the manager derives from the volume. Loading and
    // forgetting must arrive at the same identity to find it.
    SavedPasswordStore::save("secret", fixture.manager->orphanStorageIdentity(local), "A", "/s/a.tvc");
    const MountedStoragePropertiesSnapshot snapshot = QCoro::waitFor(hooks.load(local));
    EXPECT_TRUE(snapshot.hasSavedPassword);
    EXPECT_TRUE(snapshot.sampledAt.has_value());
    EXPECT_TRUE(snapshot.usedBytes.has_value() && snapshot.freeBytes.has_value());
    EXPECT_FALSE(snapshot.fileBytes.has_value());

    EXPECT_EQ(QCoro::waitFor(liveHookError(hooks.revealSource(local))), "");
    EXPECT_EQ(recorded.revealedFiles, std::vector<std::string>{"/s/a.tvc"});
    EXPECT_EQ(QCoro::waitFor(liveHookError(hooks.revealSource(cloud))),
              "The source of this mounted storage is no longer available.");
    // The identifier is the one thing changed between the failing and the succeeding reveal.
    cloud.cloudItemIdentifier = "item-7";
    EXPECT_EQ(QCoro::waitFor(liveHookError(hooks.revealSource(cloud))), "");
    EXPECT_EQ(recorded.revealedCloudItems, std::vector<std::string>{"item-7"});
    hooks.revealVolume(local);
    EXPECT_EQ(recorded.openedFolders, std::vector<std::string>{"/dev/shm"});

    QCoro::waitFor(hooks.forgetPassword(local));
    EXPECT_FALSE(SavedPasswordStore::hasPassword(fixture.manager->orphanStorageIdentity(local)));
    EXPECT_EQ(recorded.sidebarRefreshes, 1);
    // The local volume has no cloud item, so forgetting its password refreshes the sidebar but
    // signals no container.
    EXPECT_TRUE(recorded.signalledContainers.empty());
    QCoro::waitFor(hooks.forgetPassword(cloud));
    EXPECT_EQ(recorded.signalledContainers, std::vector<std::string>{"item-7"});

    QCoro::waitFor(hooks.eject(local));
    EXPECT_EQ(recorded.ejected, std::vector<std::string>{"A"});

    // Once the manager is gone, nothing counts as mounted and eject does nothing.
    fixture.manager.reset();
    // The hooks were built from a reference to the manager, yet they have to notice its
    // destruction and answer without touching it.
    EXPECT_FALSE(hooks.isMounted(local));
    QCoro::waitFor(hooks.eject(local));
    // Still the single entry from the earlier eject, so the second call did not reach the
    // services.
    EXPECT_EQ(recorded.ejected, std::vector<std::string>{"A"});
}

}  // namespace
}  // namespace tessarine
