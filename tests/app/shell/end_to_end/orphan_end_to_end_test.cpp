/*
 * Starts a child process that mounts a storage, kills it, and then lets a volume manager in the
 * test process clear away what the child left. The fixture hands the child and that manager the
 * same mount root below the guard's folder, which is how the manager finds the leftovers. The
 * manager is built only after the kill, because its start-up is the step under test. Outcomes are
 * read from the kernel's mount table, the process list and the file system as well as from the
 * manager's log.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>

#include <QCoro/QCoroTask>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/volumes/system/live_mount_host.h"
#include "app/volumes/system/live_volume_manager_system.h"
#include "app/volumes/system/mount_tools.h"
#include "app/volumes/volume_manager.h"
#include "platform/disks/disk_image_tool.h"
#include "tests/app/shell/child_process.h"
#include "tests/app/shell/end_to_end/mounting_child.h"
#include "tests/fsextension/reader/wrapped_images.h"
#include "tests/guard/control/running_guard.h"
#include "tests/support/empty_restore_records.h"
#include "tests/support/eventually.h"
#include "tests/support/memory_keychain_items.h"
#include "tests/support/own_attached_images.h"
#include "tests/support/scoped_keychain_value.h"
#include "tests/support/unpurged_keychain_records.h"

// A process that mounted a storage through its volume manager is killed; the
// next manager's start-up removes what it left: mount, host and folder.

namespace tessarine {
namespace orphan_e2e {

using guard_testing::flaggedImmutable;
using guard_testing::RunningGuard;
using testing::eventually;

// Asks the kernel rather than a manager, so the answer holds even when no manager knows of the
// mount. The added "/" keeps a sibling out: for root /a/mnt, /a/mnt/x matches but /a/mnt2/x does
// not.
std::vector<std::string> moduleMountsBelow(const std::string& root) {
    std::vector<std::string> points;
    for (const auto& entry : KernelMountTable::scan())
        if (entry.filesystem == "tessarine" && entry.point.rfind(root + "/", 0) == 0) points.push_back(entry.point);
    return points;
}

class OrphanEndToEnd : public ::testing::Test {
protected:
    // A skip returns at once with `guard` null and `root` empty. gtest still runs TearDown then,
    // which is why TearDown tests both `root` and `previousItems` before using them.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the protection service runs as root";
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
        guard = std::make_unique<RunningGuard>(ORPHAN_MOUNT_CHILD_EXE);
        ASSERT_TRUE(guard->ready());
        std::filesystem::create_directories(guard->file("storages"));
        root = guard->file("mnt");
        previousItems = replaceSharedKeychainItems(std::make_shared<MemoryKeychainItems>());
    }
    void TearDown() override {
        // The manager goes first, while the keychain items and the guard it was built beside still
        // exist.
        manager.reset();
        if (previousItems) replaceSharedKeychainItems(previousItems);
        // Catches mounts a failed test left behind. MNT_DETACH takes a mount out of the tree even
        // while something still uses it.
        if (!root.empty())
            for (const auto& point : moduleMountsBelow(root)) ::umount2(point.c_str(), MNT_DETACH);
        for (const auto& path : storages) flaggedImmutable(path, true);
        guard.reset();
    }

    testing::ChildOptions childOptions() const {
        testing::ChildOptions options;
        options.environment = {{"TVM_PASSWORD", "pw"},
                               {"TESSARINE_GUARD_SOCKET", guard->socket()},
                               {"TESSARINE_GUARD_EXE", std::string(TESSARINE_GUARD_BINARY)},
                               {"TESSARINE_MOUNT_ROOT", root},
                               {"TESSARINE_FS_EXE", std::string(TESSARINEFS_PATH)}};
        return options;
    }

    // A manager over the live record whose tools see this test's mount root
    // and images only.
    void makeManager() {
        MountToolContext context;
        context.mountRoot = root;
        context.user = ::geteuid();
        context.hostWait = std::chrono::seconds(20);
        LiveSystemOptions options;
        bindLiveMounts(options);
        options.recentContainersFile = guard->file("recents.json");
        testing::listOnlyImagesBelow(options, guard->file(""), context);
        // The options are moved from here, so the live mounts, the recents file and the image
        // filter must be set before this line.
        VolumeManager::System system = makeLiveVolumeManagerSystem(std::move(options));
        VolumeManager::Environment environment;
        environment.neighbours.restoreRecords = std::make_shared<testing::EmptyRestoreRecords>();
        environment.neighbours.keychainRecords = std::make_shared<testing::UnpurgedKeychainRecords>();
        environment.defaults.emplace(std::filesystem::path(guard->file("defaults.json")));
        manager = std::make_unique<VolumeManager>(
            std::move(system), [](const ImportantNotificationEvent&) {}, std::move(environment));
    }

    // Runs the Qt event loop by hand, since the start-up tasks are awaited in a coroutine and no
    // exec() is running. The two-minute deadline turns a hang into a failure that shows the log.
    void runStartUp() {
        manager->start(true);
        bool done = false;
        // The closure is a named variable because the coroutine reaches `done` and the fixture
        // through it after its first suspension; a temporary closure would be gone by then.
        auto waiting = [&]() -> QCoro::Task<> {
            co_await manager->awaitStartupTasks();
            done = true;
        };
        auto started = waiting();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!done && std::chrono::steady_clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ASSERT_TRUE(done) << "the start-up clean-up did not end: " << log();
    }

    std::string log() const { return manager->log().toStdString(); }

    std::unique_ptr<RunningGuard> guard;
    std::string root;
    std::vector<std::string> storages;
    std::shared_ptr<KeychainItems> previousItems;
    fsextension_test::WorkFolder work;
    std::unique_ptr<VolumeManager> manager;
};

TEST_F(OrphanEndToEnd, TheNextStartUpRemovesTheMountOfAKilledProcess) {
    const std::string path = guard->file("storages/X.tvc");
    // Recorded before the image is made, so TearDown handles the path even if a later assertion
    // ends the test.
    storages.push_back(path);
    auto container = fsextension_test::makeWrappedImage(fsextension_test::Image::fat32, work.path, work.tree, path);
    ASSERT_TRUE(container);

    testing::MountingChild child(path, childOptions());
    const std::string point = child.mountPoint();
    ASSERT_FALSE(point.empty()) << child.output();
    EXPECT_EQ(testing::runProgram({"diff", "-r", point, work.tree}), 0);
    // The leading "^" ties the match to command lines that begin with the file-system program, so
    // another process that merely mentions the storage path does not count.
    const std::string hostPattern = std::string("^") + TESSARINEFS_PATH + " mount .*" + path;

    child.kill();
    // The host and the mount outlive the process that made them.
    EXPECT_EQ(moduleMountsBelow(root), std::vector<std::string>{point});
    EXPECT_EQ(testing::runProgram({"pgrep", "-f", hostPattern}), 0);
    // Reading the tree again shows that the surviving host still answers, which an entry in the
    // mount table alone would not prove.
    EXPECT_EQ(testing::runProgram({"diff", "-r", point, work.tree}), 0);

    makeManager();
    runStartUp();
    EXPECT_NE(log().find("] removed orphaned FSKit mount at " + point), std::string::npos) << log();
    EXPECT_EQ(log().find("remains busy"), std::string::npos) << log();
    EXPECT_TRUE(moduleMountsBelow(root).empty());
    EXPECT_FALSE(std::filesystem::exists(point));
    // The host ends on its own time after the unmount, so its absence is polled. pgrep exits
    // non-zero once nothing matches.
    EXPECT_TRUE(eventually([&] {
        return testing::runProgram({"pgrep", "-f", hostPattern}) != 0;
    })) << "the host of the orphaned mount still runs";
    EXPECT_TRUE(manager->orphanedStorageIdentities().empty());
}

}  // namespace orphan_e2e
}  // namespace tessarine
