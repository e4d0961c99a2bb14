#include <gtest/gtest.h>

#include <QCoreApplication>

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/volumes/system/mount_watcher.h"
#include "platform/files/mount_root.h"
#include "tests/app/runtime/event_pump.h"
#include "tests/support/loop_mount.h"

namespace tessarine {
namespace {

// A folder of its own with tmpfs mounts below it, all undone at the end.
class TmpfsMounts {
public:
    TmpfsMounts() {
        std::string pattern = "/tmp/tessarine-watch-XXXXXX";
        if (mkdtemp(pattern.data())) root_ = pattern;
    }
    ~TmpfsMounts() {
        for (auto it = points_.rbegin(); it != points_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }
    TmpfsMounts(const TmpfsMounts&) = delete;
    TmpfsMounts& operator=(const TmpfsMounts&) = delete;

    static std::string skipReason() {
        if (geteuid() != 0) return "mounting tmpfs needs root";
        return "";
    }
    const std::string& root() const { return root_; }

    // Mounts a tmpfs at root/name; answers its path.
    std::string mount(const std::string& name) {
        const std::string point = root_ + "/" + name;
        std::filesystem::create_directories(point);
        if (::mount("tessarine-watch", point.c_str(), "tmpfs", 0, "size=64k") != 0) return "";
        points_.push_back(point);
        return point;
    }

private:
    std::string root_;
    std::vector<std::string> points_;
};

std::function<bool(const MountEntry&)> tmpfsBelow(const std::string& root) {
    return [root](const MountEntry& entry) {
        return entry.fileSystemType == "tmpfs" && liesBelow(entry.mountPoint, root);
    };
}

bool pumpWatcherUntil(const std::function<bool()>& done) { return testing::pumpEventsUntil(done); }

TEST(MountWatcherTable, FollowsTheChosenMountsAndReportsEachVanishedPointOnce) {
    const std::string table =
        "36 25 0:32 / /media/u/A rw,nosuid,nodev - fuse.tessarine /s/a.tvc rw,user_id=1000,group_id=1000\n"
        "37 25 0:33 / /media/u/B rw - fuse.tessarine /s/b.tvc rw,user_id=1001,group_id=1001\n"
        "38 25 0:34 / /elsewhere/C rw - fuse.tessarine /s/c.tvc rw,user_id=1000,group_id=1000\n"
        "39 25 0:35 / /media/u/D rw - fuse.other /s/d.tvc rw,user_id=1000,group_id=1000\n"
        "40 25 0:36 / /media/u/with\\040space rw - fuse.tessarine /s/e.tvc rw,user_id=1000,group_id=1000\n"
        "not a mountinfo line\n";
    const FollowedMounts mounts = followedMounts(table, tessarineMountsOf(1000, "/media/u"));
    EXPECT_EQ(mounts, (FollowedMounts{{36, "/media/u/A"}, {40, "/media/u/with space"}}));

    // A mount replaced by another at the same point is not gone; a point
    // with two stacked mounts is reported once.
    EXPECT_EQ(vanishedMountPoints({{1, "/m/a"}, {2, "/m/b"}, {3, "/m/c"}, {4, "/m/c"}}, {{5, "/m/a"}}),
              (std::vector<std::string>{"/m/b", "/m/c"}));
    EXPECT_TRUE(vanishedMountPoints({}, {{1, "/m/a"}}).empty());
}

TEST(MountWatcher, ReportsUnmountsOfFollowedMountsOnTheMainActor) {
    if (const std::string reason = TmpfsMounts::skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    TmpfsMounts mounts;
    ASSERT_FALSE(mounts.root().empty());
    const std::string a = mounts.mount("a");
    const std::string b = mounts.mount("b");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    TmpfsMounts outside;
    const std::string other = outside.mount("other");
    ASSERT_FALSE(other.empty());

    MountWatcher watcher({tmpfsBelow(mounts.root())});
    std::vector<std::string> reported;
    bool onMainActor = true;
    std::shared_ptr<void> token = watcher.observe([&](std::string path) {
        onMainActor = onMainActor && isOnMainActor();
        reported.push_back(std::move(path));
    });

    // One mounted after the watch began is followed too; mounts outside the
    // followed ones change nothing.
    const std::string c = mounts.mount("c");
    ASSERT_FALSE(c.empty());
    ASSERT_EQ(::umount2(other.c_str(), 0), 0);

    // Unmounted by another process, as a user or a tool would. The reading
    // that finds it gone was taken after c was mounted.
    ASSERT_EQ(testing::runProgram({"umount", a}), 0);
    ASSERT_TRUE(pumpWatcherUntil([&] { return !reported.empty(); }));
    EXPECT_EQ(reported, std::vector<std::string>{a});

    ASSERT_EQ(::umount2(c.c_str(), MNT_DETACH), 0);
    ASSERT_TRUE(pumpWatcherUntil([&] { return reported.size() >= 2; }));
    EXPECT_EQ(reported, (std::vector<std::string>{a, c}));
    EXPECT_TRUE(onMainActor);

    // Released: news no longer arrives.
    token.reset();
    ASSERT_EQ(::umount2(b.c_str(), 0), 0);
    for (int turn = 0; turn < 50; ++turn) QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    EXPECT_EQ(reported.size(), 2u);
}

}  // namespace
}  // namespace tessarine
