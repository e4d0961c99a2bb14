#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>
#include <QCoreApplication>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/volumes/system/live_mount_members.h"
#include "app/volumes/system/live_volume_manager_system.h"
#include "app/volumes/volume_manager.h"
#include "platform/keychain/live_keychain_items.h"
#include "platform/random/random_uuid.h"
#include "tests/app/shell/child_process.h"
#include "tests/fsextension/reader/wrapped_images.h"
#include "tests/guard/control/running_guard.h"
#include "tests/support/eventually.h"
#include "tests/support/process_files.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scoped_keychain_value.h"

// tessarine-mount --mount as a user runs it: a real protection service on a
// private socket, the real tessarinefs, storages made here. Until the command
// line has its volume manager these tests skip.

namespace tessarine {
namespace {

using guard_testing::flaggedImmutable;
using guard_testing::RunningGuard;
using testing::ChildOptions;
using testing::ChildRun;
using testing::eventually;
using testing::runChild;

constexpr const char* kCannotVerify =
    "cannot be opened: Storage protection could not verify this mount. Check Storage File Protection with "
    "“tessarine-mount --storage-guard-status”; “tessarine-mount --set-storage-file-protection on|off” changes it.";

std::vector<std::string> fuseMountsBelow(const std::string& root) {
    std::vector<std::string> points;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, source, point;
        fields >> id >> parent >> device >> source >> point;
        if (point.rfind(root + "/", 0) == 0 && line.find(" - fuse.tessarine ") != std::string::npos)
            points.push_back(point);
    }
    return points;
}

// The running tessarinefs hosts (by their executable) whose command line
// names `storage`.
std::vector<pid_t> hostsOf(const std::string& storage) {
    std::error_code ignored;
    const auto host = std::filesystem::canonical(TESSARINEFS_PATH, ignored);
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = ::readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        const std::string folder = "/proc/" + std::string(entry->d_name);
        if (std::filesystem::read_symlink(folder + "/exe", ignored) != host) continue;
        std::string line = testing::processFileText(folder + "/cmdline");
        for (char& c : line)
            if (c == '\0') c = ' ';
        if (line.find(" " + storage + " ") != std::string::npos) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

// The hand-over store of the test's own runtime folder, as the command line
// and its hosts find it through XDG_RUNTIME_DIR: each item as "service/account".
class PrivateStore {
public:
    PrivateStore() {
        char pattern[] = "/dev/shm/tessarine-e2e-XXXXXX";
        if (::mkdtemp(pattern)) runtime_ = pattern;
    }
    ~PrivateStore() {
        std::error_code ignored;
        if (!runtime_.empty()) std::filesystem::remove_all(runtime_, ignored);
    }
    PrivateStore(const PrivateStore&) = delete;
    PrivateStore& operator=(const PrivateStore&) = delete;
    const std::string& runtime() const { return runtime_; }
    // Every item left, whatever its service.
    std::vector<std::string> items() const {
        std::vector<std::string> found;
        std::error_code ignored;
        for (const auto& item : std::filesystem::recursive_directory_iterator(directory(), ignored))
            if (item.is_regular_file(ignored)) found.push_back(item.path().lexically_relative(directory()).string());
        return found;
    }

private:
    std::string directory() const { return runtime_ + "/tessarine/keychain"; }
    std::string runtime_;
};

std::string joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const auto& text : texts) all += text + "\n";
    return all;
}

// Whatever a test left mounted below its mount root is detached when it ends.
struct MountsBelow {
    explicit MountsBelow(std::string root) : root(std::move(root)) {}
    ~MountsBelow() {
        for (const auto& point : fuseMountsBelow(root)) ::umount2(point.c_str(), MNT_DETACH);
    }
    std::string root;
};

class MountEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the protection service runs as root";
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
        ASSERT_FALSE(store.runtime().empty());
        guard = std::make_unique<RunningGuard>(TESSARINE_MOUNT_EXE);
        ASSERT_TRUE(guard->ready());
        std::filesystem::create_directories(guard->file("storages"));
        mounts = std::make_unique<MountsBelow>(guard->file("mnt"));
    }
    void TearDown() override {
        mounts.reset();
        guard.reset();
    }

    ChildRun command(const std::vector<std::string>& arguments, const std::string& password = "pw") const {
        ChildOptions options;
        options.environment = {{"TVM_PASSWORD", password},
                               {"TESSARINE_GUARD_SOCKET", guard->socket()},
                               {"TESSARINE_GUARD_EXE", std::string(TESSARINE_GUARD_BINARY)},
                               {"TESSARINE_MOUNT_ROOT", guard->file("mnt")},
                               {"TESSARINE_FS_EXE", std::string(TESSARINEFS_PATH)}};
        options.environment["XDG_RUNTIME_DIR"] = store.runtime();
        options.environment["TESSARINE_KEYCHAIN_DIR"] = std::nullopt;
        return runChild(TESSARINE_MOUNT_EXE, arguments, options);
    }
    // After an eject or a failed mount: no mount, no host of `path` and no
    // mount folder left below the mount root.
    void expectNothingLeftOf(const std::string& path) const {
        EXPECT_TRUE(fuseMountsBelow(guard->file("mnt")).empty());
        // The unmount returns once the host let go of its lock; its exit follows.
        EXPECT_TRUE(eventually([&] { return hostsOf(path).empty(); }))
            << "a tessarinefs host of " << path << " is still running";
        std::error_code ignored;
        EXPECT_TRUE(std::filesystem::is_empty(guard->file("mnt"), ignored)) << "a mount folder is left";
    }
    // The mount point of a successful --mount; empty after a failure.
    std::string mount(const std::string& storage) {
        const ChildRun run = command({"--mount", storage});
        const std::string marker = "mounted at ";
        const auto at = run.standardOutput.rfind(marker);
        EXPECT_EQ(run.status, 0) << run.standardOutput << run.standardError;
        if (run.status != 0 || at == std::string::npos) return std::string();
        std::string point = run.standardOutput.substr(at + marker.size());
        while (!point.empty() && point.back() == '\n') point.pop_back();
        return point;
    }
    std::string storage(const std::string& name) const { return guard->file("storages/" + name); }
    static bool mounted(const std::string& point) {
        const auto all = fuseMountsBelow(std::filesystem::path(point).parent_path().string());
        return std::find(all.begin(), all.end(), point) != all.end();
    }

    PrivateStore store;
    std::unique_ptr<RunningGuard> guard;
    std::unique_ptr<MountsBelow> mounts;
    fsextension_test::WorkFolder work;
};

TEST_F(MountEndToEnd, MountsProtectedAndEjectsUnprotected) {
    using fsextension_test::Image;
    const std::vector<std::pair<std::string, std::optional<Image>>> kinds = {{"FAT16 container", Image::fat16},
                                                                             {"FAT32 container", Image::fat32},
                                                                             {"exFAT container", Image::exfat},
                                                                             {"NTFS container", Image::ntfs},
                                                                             {"archive", std::nullopt}};
    for (const auto& [kind, image] : kinds) {
        SCOPED_TRACE(kind);
        const std::string path = storage(image ? kind.substr(0, kind.find(' ')) + ".tvc" : "X.tva");
        std::unique_ptr<testing::PlaintextContainer> container;
        if (!image) {
            fsextension_test::makeArchive(work.tree, path);
        } else {
            container = fsextension_test::makeWrappedImage(*image, work.path, work.tree, path);
            ASSERT_TRUE(container);
        }
        const auto point = mount(path);
        ASSERT_FALSE(point.empty());
        EXPECT_EQ(testing::runProgram({"diff", "-r", point, work.tree}), 0);
        EXPECT_TRUE(flaggedImmutable(path, false));
        // The host has spent the reader's file record and the registration
        // it mounted from: nothing of the storage waits in the store.
        EXPECT_TRUE(store.items().empty()) << joined(store.items());
        EXPECT_EQ(hostsOf(path).size(), 1u);
        errno = 0;
        EXPECT_EQ(::unlink(path.c_str()), -1);
        EXPECT_EQ(errno, EPERM);

        const size_t logged = guard->log().size();
        const ChildRun eject = command({"--eject", path});
        EXPECT_EQ(eject.status, 0) << eject.standardOutput << eject.standardError;
        EXPECT_FALSE(mounted(point));
        expectNothingLeftOf(path);
        EXPECT_TRUE(store.items().empty()) << joined(store.items());
        EXPECT_TRUE(guard->logs("leases=0", logged)) << guard->log();
        EXPECT_TRUE(eventually([&] { return !flaggedImmutable(path, false); }));
    }
}

TEST_F(MountEndToEnd, AWrongPasswordMountsNothingAndLeavesNoFlagOrHost) {
    const std::string path = storage("Vault.tvc");
    auto container = fsextension_test::makeWrappedImage(fsextension_test::Image::fat32, work.path, work.tree, path);
    ASSERT_TRUE(container);
    const ChildRun run = command({"--mount", path}, "not the password");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.standardOutput.find("error: The password for \u201cVault\u201d is incorrect."), std::string::npos)
        << run.standardOutput << run.standardError;
    expectNothingLeftOf(path);
    EXPECT_FALSE(flaggedImmutable(path, false));
    EXPECT_NE(testing::runProgram({"pgrep", "-f", std::string("^") + TESSARINEFS_PATH + " mount .*" + path}), 0)
        << "a host of the failed attempt is still running";
    // No registration, credential or reader record of the attempt is left.
    EXPECT_TRUE(store.items().empty()) << joined(store.items());
}

// The same wrong password through mountLocalStorage in this process, over
// the live record and the real tessarinefs with protection doubles: the
// attempt gives back its reservation, claim, operation count and lease.
TEST_F(MountEndToEnd, AWrongPasswordGivesBackWhatTheAttemptHeld) {
    const std::string path = storage("Vault.tvc");
    auto container = fsextension_test::makeWrappedImage(fsextension_test::Image::fat32, work.path, work.tree, path);
    ASSERT_TRUE(container);
    testing::ScopedEnvironment variables;
    variables.set("XDG_RUNTIME_DIR", store.runtime().c_str());
    variables.set("TESSARINE_KEYCHAIN_DIR", nullptr);
    variables.set("TESSARINE_FS_EXE", TESSARINEFS_PATH);
    variables.set("TESSARINE_MOUNT_ROOT", guard->file("mnt").c_str());
    ScopedKeychainValue keychain(std::make_shared<LiveKeychainItems>());

    std::vector<StorageGuardMountLease> released;
    LiveSystemOptions options;
    options.recentContainersFile = work.path + "/recent.json";
    options.defaults.emplace(std::filesystem::path(work.path + "/defaults.json"));
    options.mounts = liveMountOperations();
    StorageGuardMountLease lease;
    lease.instance = randomUuid();
    lease.lease = randomUuid();
    lease.readerProtected = true;
    options.guard.guardReserve = [lease](std::string) -> QCoro::Task<std::optional<StorageGuardMountLease>> {
        co_return lease;
    };
    options.guard.guardActivate = [](StorageGuardMountLease, std::string) -> QCoro::Task<void> { co_return; };
    options.guard.guardRelease = [&released](StorageGuardMountLease given) -> QCoro::Task<void> {
        released.push_back(given);
        co_return;
    };
    VolumeManager::Environment environment;
    environment.defaults.emplace(std::filesystem::path(work.path + "/manager-defaults.json"));
    VolumeManager manager(
        makeLiveVolumeManagerSystem(std::move(options)), [](const ImportantNotificationEvent&) {},
        std::move(environment));

    LocalMountRequest request;
    request.url = StorageURL::fileURL(path);
    request.path = path;
    request.password = "not the password";
    request.readOnly = true;
    request.reveal = false;
    const int countBefore = SMBWritePolicyState::storageOperationCount;
    std::optional<MountError> failure;
    bool done = false;
    // The coroutine reads its captures through the closure: it must outlive the task.
    auto body = [&]() -> QCoro::Task<> {
        try {
            co_await manager.mountLocalStorage(std::move(request));
        } catch (const MountError& error) {
            failure.emplace(error);
        } catch (...) {
        }
        done = true;
    };
    auto attempt = body();
    ASSERT_TRUE(eventually([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done;
    }));
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, MountError::invalidPassword("Vault"));
    EXPECT_TRUE(manager.mounting().empty());
    EXPECT_TRUE(manager.localSourceClaims().empty());
    EXPECT_TRUE(manager.volumes().empty());
    EXPECT_TRUE(manager.storageGuardLeases().empty());
    EXPECT_EQ(SMBWritePolicyState::storageOperationCount, countBefore);
    EXPECT_EQ(released, std::vector<StorageGuardMountLease>{lease});
    expectNothingLeftOf(path);
    EXPECT_TRUE(store.items().empty()) << joined(store.items());
}

TEST_F(MountEndToEnd, WithoutTheServiceNothingIsMountedOrProtected) {
    const std::string path = storage("X.tvc");
    auto container = fsextension_test::makeWrappedImage(fsextension_test::Image::fat32, work.path, work.tree, path);
    ASSERT_TRUE(container);
    guard->stop();
    const ChildRun run = command({"--mount", path});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.standardOutput.find("error: \u201cX\u201d " + std::string(kCannotVerify)), std::string::npos)
        << run.standardOutput << run.standardError;
    EXPECT_TRUE(fuseMountsBelow(guard->file("mnt")).empty());
    EXPECT_FALSE(flaggedImmutable(path, false));
    EXPECT_TRUE(store.items().empty()) << joined(store.items());
}

TEST_F(MountEndToEnd, AMountedStorageOutlivesAKilledServiceAndAnotherMounts) {
    const std::string first = storage("X.tvc"), second = storage("Y.tvc");
    auto x = fsextension_test::makeWrappedImage(fsextension_test::Image::fat32, work.path, work.tree, first);
    auto y = fsextension_test::makeWrappedImage(fsextension_test::Image::fat32, work.path, work.tree, second);
    ASSERT_TRUE(x && y);
    const auto point = mount(first);
    ASSERT_FALSE(point.empty());
    guard->stop(SIGKILL);
    guard->launch();
    ASSERT_TRUE(guard->ready());
    EXPECT_TRUE(flaggedImmutable(first, false)) << "still mounted: the flag stays";
    const auto other = mount(second);
    ASSERT_FALSE(other.empty());
    EXPECT_TRUE(flaggedImmutable(second, false));
    for (const auto& path : {first, second}) {
        const ChildRun eject = command({"--eject", path});
        EXPECT_EQ(eject.status, 0) << eject.standardOutput << eject.standardError;
        EXPECT_TRUE(eventually([&] { return !flaggedImmutable(path, false); })) << path;
        EXPECT_TRUE(eventually([&] { return hostsOf(path).empty(); })) << path;
    }
    expectNothingLeftOf(first);
}

TEST_F(MountEndToEnd, AStorageOnRamfsIsRefusedWithTheCauseInTheServiceLog) {
    guard_testing::ScopedRamfs ramfs(guard->file("ram"));
    ASSERT_TRUE(ramfs.mounted);
    const std::string path = guard->file("ram/X.tvc");
    auto container = fsextension_test::makeWrappedImage(fsextension_test::Image::fat32, work.path, work.tree, path);
    ASSERT_TRUE(container);
    const ChildRun run = command({"--mount", path});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.standardOutput.find(kCannotVerify), std::string::npos) << run.standardOutput << run.standardError;
    EXPECT_TRUE(fuseMountsBelow(guard->file("mnt")).empty());
    EXPECT_TRUE(guard->logs("(ramfs): ")) << guard->log();
    EXPECT_NE(guard->log().find("(errno "), std::string::npos);
}

}  // namespace
}  // namespace tessarine
