/*
 * Checks a watcher that reads a mount table and waits for it to change. A plain file stands in for
 * the table where no change may be reported, and the process's own table is used for stopping and
 * for a real mount. A wait ends as changed, timed out or stopped, and a stop is final.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "platform/files/mount_table.h"
#include "platform/files/mount_table_watch.h"
#include "tests/support/scoped_mounts.h"

namespace tessarine {
namespace {

using Wait = MountTableWatch::Wait;

// A folder of the test's own, removed at the end.
struct ScratchFolder {
    // mkdtemp writes the name into the pattern itself. If it fails, path stays empty, the
    // destructor removes nothing and the tests end at their first check.
    ScratchFolder() {
        std::string pattern = "/tmp/tessarine-table-watch-XXXXXX";
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

TEST(MountTableWatch, ReadsAnyTableAndTimesOutWhereNoChangeIsReported) {
    ScratchFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const std::string table = folder.path + "/mountinfo";
    std::ofstream(table) << "27 1 254:0 / / rw - ext4 /dev/vda rw\n";
    MountTableWatch watch(table);
    ASSERT_TRUE(watch.valid());
    // Old content shows that read replaces the text and does not append to it.
    std::string text = "left from before";
    ASSERT_TRUE(watch.read(text));
    EXPECT_EQ(text, "27 1 254:0 / / rw - ext4 /dev/vda rw\n");
    ASSERT_TRUE(watch.read(text));  // again from the start
    EXPECT_EQ(text, "27 1 254:0 / / rw - ext4 /dev/vda rw\n");
    // A plain file never reports a change.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(watch.wait(0), Wait::timedOut);
    EXPECT_EQ(watch.wait(50), Wait::timedOut);
    // Just a lower bound is checked, since a busy machine may take longer than 50 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

    errno = 0;
    MountTableWatch missing(folder.path + "/none");
    EXPECT_FALSE(missing.valid());
    EXPECT_EQ(errno, ENOENT);
}

TEST(MountTableWatch, AStopEndsTheWaitUnderWayAndEveryLaterOne) {
    MountTableWatch watch(kProcessMountTable, true);
    ASSERT_TRUE(watch.valid());
    // Tests beside this one mount and unmount: their changes end waits too.
    auto waiting = std::async(std::launch::async, [&] {
        Wait outcome;
        // Uses -1 for a wait without a time limit, so the loop ends through stop.
        while ((outcome = watch.wait(-1)) == Wait::changed) {
        }
        return outcome;
    });
    // Still pending after 50 ms, which makes it likely that the stop meets a wait under way.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    watch.stop();
    EXPECT_EQ(waiting.get(), Wait::stopped);
    EXPECT_EQ(watch.wait(-1), Wait::stopped);
    // A stop outranks the timeout: even a zero wait answers stopped, not timedOut.
    EXPECT_EQ(watch.wait(0), Wait::stopped);
}

TEST(MountTableWatch, ReportsAMountMadeSinceTheLastWait) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a ramfs needs root";
    ScratchFolder folder;
    ASSERT_FALSE(folder.path.empty());
    // Opened before the mount is made, so that the mount counts as a change.
    MountTableWatch watch(kProcessMountTable);
    ASSERT_TRUE(watch.valid());
    const std::string point = folder.path + "/ramfs";
    {
        testing::ScopedRamfs ramfs(point);
        ASSERT_TRUE(ramfs.mounted);
        EXPECT_EQ(watch.wait(10'000), Wait::changed);
        std::string text;
        ASSERT_TRUE(watch.read(text));
        // The spaces on both sides make the path match as a whole field. The mount was complete
        // before the wait, so the text holds it even if another test's change ended the wait.
        EXPECT_NE(text.find(" " + point + " "), std::string::npos);
    }
    EXPECT_EQ(watch.wait(10'000), Wait::changed);  // and the unmount
}

}  // namespace
}  // namespace tessarine
