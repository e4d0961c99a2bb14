#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoro/QCoroTask>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/records/storage_file_fingerprint.h"
#include "app/volumes/system/live_mount_host.h"
#include "app/volumes/system/live_volume_manager_system.h"
#include "app/volumes/system/mount_tools.h"
#include "app/volumes/volume_manager.h"
#include "platform/disks/disk_image_tool.h"
#include "tests/app/volumes/system/mount_test_support.h"
#include "tests/support/empty_restore_records.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_native_sessions.h"
#include "tests/support/loop_mount.h"
#include "tests/support/memory_keychain_items.h"
#include "tests/support/own_attached_images.h"
#include "tests/support/scoped_keychain_value.h"
#include "tests/support/unpurged_keychain_records.h"

// The start-up removal of orphans against real loop devices and module
// mounts (fuse.tessarine test hosts) in a mount root of the test's own.

extern char** environ;

namespace tessarine {
namespace orphan_live_test {

using testing::eventually;

// Scans the table anew on each call, so it can be polled; the point must match exactly, not just
// as a prefix.
bool mountedAt(const std::string& point) {
    for (const auto& entry : KernelMountTable::scan())
        if (entry.point == point) return true;
    return false;
}

// The first argument must be a path, as posix_spawn does not search PATH. Returns -1 when the
// start fails; otherwise the caller has to wait for the child.
pid_t spawn(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    // The pointers borrow from the arguments, which outlive the call; the cast only satisfies the
    // C signature.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = -1;
    if (::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return child;
}

// A fuse.tessarine test host serving `point` with `source` as its source, its
// mount owned by `user` (root when none). Unmounted and stopped by its pid at the end.
class TestHost {
public:
    // The folder has to exist and belong to the user before the host starts, because the host
    // mounts over it.
    TestHost(const std::string& source, std::string point, std::optional<uid_t> user = std::nullopt)
        : point_(std::move(point)) {
        std::filesystem::create_directories(point_);
        std::vector<std::string> arguments;
        if (user) {
            ::chown(point_.c_str(), *user, *user);
            // Only the real IDs change: the host mounts as root, and FUSE records
            // the real user as the mount's owner (/dev/fuse is root's alone).
            arguments = {"/usr/bin/setpriv", "--ruid=" + std::to_string(*user), "--rgid=" + std::to_string(*user),
                         "--clear-groups"};
        }
        // With a user, the host's command follows setpriv's options. setpriv replaces itself with
        // that command, so pid_ is the host's own pid in both cases.
        arguments.insert(arguments.end(), {TESSARINE_FAKE_MOUNT_BINARY, source, point_});
        pid_ = spawn(arguments);
        // A failed start skips the wait. The value is a snapshot from construction and stays true
        // after the manager unmounts the point; tests ask mountedAt() for the current state.
        mounted_ = pid_ > 0 && eventually([&] { return mountedAt(point_); });
    }
    ~TestHost() {
        // The manager may have unmounted the point already. The lazy unmount also works while a
        // file in it is still open.
        if (mountedAt(point_)) ::umount2(point_.c_str(), MNT_DETACH);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& point() const { return point_; }

private:
    std::string point_;
    pid_t pid_ = -1;
    bool mounted_ = false;
};

// A read-only loop device over `file`, detached at the end while it still
// holds that file.
class LeftLoopDevice {
public:
    // losetup picks a free device and prints its name with a line end, which is trimmed below.
    // After a failure device_ stays empty.
    explicit LeftLoopDevice(const std::string& file) : file_(file) {
        if (testing::runProgram({"losetup", "-r", "-f", "--show", file}, &device_) != 0) device_.clear();
        while (!device_.empty() && (device_.back() == '\n' || device_.back() == ' ')) device_.pop_back();
    }
    // Passes the file along with the device, since the manager may have detached the device by now
    // and its number may serve something else.
    ~LeftLoopDevice() { testing::detachLoopServing(device_, file_); }
    LeftLoopDevice(const LeftLoopDevice&) = delete;
    LeftLoopDevice& operator=(const LeftLoopDevice&) = delete;
    const std::string& device() const { return device_; }
    // Whether the device still serves the file.
    bool attached() const { return testing::loopServes(device_, file_); }

private:
    std::string file_;
    std::string device_;
};

class OrphanRemovalLive : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = system_test::rootSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
        if (::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "no loop devices";
        ASSERT_FALSE(folder.path().empty());
        // The start-up purge works on a keychain of the test's own.
        previousItems = replaceSharedKeychainItems(std::make_shared<MemoryKeychainItems>());
        ::chmod(folder.path().c_str(), 0755);
        // Mount root and storage files are siblings in one folder, so a file can be a mount's
        // source without lying in the mount root.
        root = folder.sub("mnt");
        std::filesystem::create_directories(root);
        std::filesystem::create_directories(folder.sub("s"));

        MountToolContext context;
        context.mountRoot = root;
        // Root here, as the test skips otherwise; a mount owned by another user ID is foreign to
        // this context.
        context.user = ::geteuid();
        context.hostWait = std::chrono::seconds(5);
        LiveSystemOptions options;
        bindLiveMounts(options);
        options.recentContainersFile = folder.sub("recents.json");
        testing::listOnlyImagesBelow(options, folder.path(), context);
        // The options are moved away here, so everything set on them has to come before.
        VolumeManager::System system = makeLiveVolumeManagerSystem(std::move(options));

        VolumeManager::Environment environment;
        // Reads inventoryValid when recovery runs, not now, so a test can switch it between two
        // runs. The lambda lives in a fixture member declared before the manager and so outlasts
        // it.
        nativeSessions.recoverNativeSessions =
            [this](VolumeManager& manager) -> QCoro::Task<std::vector<VolumeEjectFailure>> {
            manager.setNativeRecoveryInventoryValid(inventoryValid);
            co_return std::vector<VolumeEjectFailure>{};
        };
        environment.neighbours.nativeSessions = nativeSessions.neighbour();
        environment.neighbours.restoreRecords = std::make_shared<testing::EmptyRestoreRecords>();
        environment.neighbours.keychainRecords = std::make_shared<testing::UnpurgedKeychainRecords>();
        environment.defaults.emplace(std::filesystem::path(folder.path()) / "defaults.json");
        manager = std::make_unique<VolumeManager>(
            std::move(system), [](const ImportantNotificationEvent&) {}, std::move(environment));
    }

    // Writes a zero-filled file, 1 MiB unless told otherwise, and returns its path; a second call
    // with the same name overwrites the first file.
    std::string storage(const std::string& name, size_t size = 1 << 20) {
        const std::string path = folder.sub("s/" + name);
        std::ofstream(path, std::ios::binary) << std::string(size, '\0');
        return path;
    }
    void TearDown() override {
        // The manager goes while the test's keychain is still installed; only then does the
        // previous one return.
        manager.reset();
        // GoogleTest calls TearDown even after a skip in SetUp, when nothing was replaced and both
        // pointers are still null.
        if (previousItems) replaceSharedKeychainItems(previousItems);
    }

    // Runs the removal step by itself, without the rest of the start-up, and returns the volumes
    // it could not eject.
    std::vector<VolumeEjectFailure> remove() { return system_test::runTask(manager->removeOrphanedVolumes()); }
    std::string log() const { return manager->log().toStdString(); }
    // The "] " that ends a log line's prefix ties the match to the start of the message; text may
    // still follow it.
    bool logged(const std::string& line) const { return log().find("] " + line) != std::string::npos; }

    // Declared first: removed last, after every mount in it is gone.
    system_test::Folder folder;
    std::string root;
    bool inventoryValid = true;
    testing::FakeNativeSessions nativeSessions;
    std::shared_ptr<KeychainItems> previousItems;
    std::unique_ptr<VolumeManager> manager;
};

// The same remains go through two runs. The first, with an uncertain inventory, must change
// nothing; the second has to detach the image and report the mount it cannot unmount.
TEST_F(OrphanRemovalLive, DetachesALeftImageAndReportsABusyMountAfterAnUncertainInventoryTouchedNothing) {
    const std::string left = storage("Left.tvc");
    LeftLoopDevice loop(left);
    ASSERT_TRUE(loop.attached()) << "losetup failed";
    const std::string busySource = storage("Busy.tvc");
    TestHost busy(busySource, root + "/Busy");
    ASSERT_TRUE(busy.mounted());

    // An uncertain inventory: only the line, nothing touched.
    inventoryValid = false;
    EXPECT_TRUE(remove().empty());
    EXPECT_TRUE(logged("legacy cleanup withheld: native ownership inventory is uncertain"));
    // No line break in the log means that the withheld line is the only one.
    EXPECT_EQ(log().find('\n'), std::string::npos) << log();
    EXPECT_TRUE(loop.attached());
    EXPECT_TRUE(mountedAt(busy.point()));

    // A process holds a file open in the mount: its unmount fails.
    const int held = ::open((busy.point() + "/file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    inventoryValid = true;
    manager->start(true);
    // The descriptor has to stay open until the start-up tasks are done, or the unmount could
    // succeed; it is closed only after this wait.
    system_test::runTask([&]() -> QCoro::Task<bool> {
        co_await manager->awaitStartupTasks();
        co_return true;
    }());
    ::close(held);

    EXPECT_FALSE(loop.attached()) << log();
    EXPECT_TRUE(mountedAt(busy.point()));
    EXPECT_TRUE(logged("orphaned volume Busy remains busy: umount: " + busy.point() + ": Device or resource busy"))
        << log();
    EXPECT_TRUE(logged("kept File Provider domains because a legacy or orphaned volume remains busy")) << log();
    // Only the busy volume's storage is remembered; the detached image leaves no entry.
    ASSERT_EQ(manager->orphanedStorageIdentities().size(), 1u);
    try {
        const Uuid identity = StorageFileFingerprint(busySource).identifier();
        EXPECT_EQ(*manager->orphanedStorageIdentities().begin(), identity);
    } catch (const std::exception&) {
        // A file without a storage identity is kept under a new one.
    }
}

// Three mounts differ from each other in source text, owner or place, and only the one in the root
// that belongs to the context's user may go.
TEST_F(OrphanRemovalLive, LeavesOtherUsersAndOutsideMountsAndUnmountsACraftedSourceAtItsTruePoint) {
    // The folder an unmount redirected by the source would hit.
    const std::string decoy = root + "/x";
    std::filesystem::create_directories(decoy);
    // A real mount at the decoy makes a misdirected unmount visible: it would succeed and the
    // check below would fail.
    system_test::KernelMount decoyMount = system_test::KernelMount::tmpfs(decoy);
    ASSERT_TRUE(decoyMount.mounted());
    TestHost crafted(folder.sub("s/a.tvc") + " on " + decoy + " (tessarine)", root + "/true");
    // Lies inside the root, but user 65534 owns it.
    TestHost foreign(storage("Nobody.tvc"), root + "/Nobody", 65534);
    // Has the right owner but lies beside the mount root, not in it.
    TestHost outside(storage("Outside.tvc"), folder.sub("outside"));
    ASSERT_TRUE(crafted.mounted());
    ASSERT_TRUE(foreign.mounted());
    ASSERT_TRUE(outside.mounted());

    EXPECT_TRUE(remove().empty()) << log();

    EXPECT_FALSE(mountedAt(crafted.point()));
    EXPECT_FALSE(std::filesystem::exists(crafted.point()));
    EXPECT_TRUE(logged("removed orphaned FSKit mount at " + crafted.point())) << log();
    EXPECT_TRUE(mountedAt(decoy));
    EXPECT_TRUE(mountedAt(foreign.point()));
    EXPECT_TRUE(mountedAt(outside.point()));
    // Mounts that are none of the manager's business are not even mentioned in the log.
    EXPECT_EQ(log().find(foreign.point()), std::string::npos);
    EXPECT_EQ(log().find(outside.point()), std::string::npos);
    EXPECT_TRUE(manager->orphanedStorageIdentities().empty());
}

}  // namespace orphan_live_test
}  // namespace tessarine
