#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/app/shell/child_process.h"
#include "tests/fsextension/reader/wrapped_images.h"
#include "tests/guard/control/running_guard.h"

// tessarine-mount --mount as a user runs it: a real protection service on a
// private socket, the real tessarinefs, storages made here. Until the command
// line has its volume manager these tests skip.

namespace tessarine {
namespace {

using guard_testing::flaggedImmutable;
using guard_testing::RunningGuard;
using testing::ChildOptions;
using testing::ChildRun;
using testing::runChild;

constexpr const char* kCannotVerify =
    "cannot be opened: Storage protection could not verify this mount. Check Storage File Protection in Settings.";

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

// Whatever a test left mounted below its mount root is detached when it ends.
struct MountsBelow {
    explicit MountsBelow(std::string root) : root(std::move(root)) {}
    ~MountsBelow() {
        for (const auto& point : fuseMountsBelow(root)) ::umount2(point.c_str(), MNT_DETACH);
    }
    std::string root;
};

bool becomes(const std::function<bool()>& condition) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (condition()) return true;
        ::usleep(20'000);
    }
    return condition();
}

class MountEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the protection service runs as root";
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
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
        return runChild(TESSARINE_MOUNT_EXE, arguments, options);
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
        errno = 0;
        EXPECT_EQ(::unlink(path.c_str()), -1);
        EXPECT_EQ(errno, EPERM);

        const size_t logged = guard->log().size();
        const ChildRun eject = command({"--eject", path});
        EXPECT_EQ(eject.status, 0) << eject.standardOutput << eject.standardError;
        EXPECT_FALSE(mounted(point));
        EXPECT_TRUE(guard->logs("leases=0", logged)) << guard->log();
        EXPECT_TRUE(becomes([&] { return !flaggedImmutable(path, false); }));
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
    EXPECT_TRUE(fuseMountsBelow(guard->file("mnt")).empty());
    EXPECT_TRUE(std::filesystem::is_empty(guard->file("mnt")));
    EXPECT_FALSE(flaggedImmutable(path, false));
    EXPECT_NE(testing::runProgram({"pgrep", "-f", std::string("^") + TESSARINEFS_PATH + " mount .*" + path}), 0)
        << "a host of the failed attempt is still running";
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
        EXPECT_TRUE(becomes([&] { return !flaggedImmutable(path, false); })) << path;
    }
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
