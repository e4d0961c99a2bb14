// The bootstrap cache maintenance in folders of the test's own: ages set with
// utimensat, the names that count as blocks and temporaries, the lock held
// by flock(1) in another process, and the folder's creation.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "cloudcore/records/cloud_bootstrap_cache.h"
#include "tests/cloudcore/records/records_test_support.h"
#include "tests/support/flock_holder.h"

namespace tessarine {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// A file at `path` whose modification time is `age` before `now`.
void bootstrapItemAged(const std::string& path, Clock::time_point now, std::chrono::nanoseconds age) {
    // The temporary stream is closed at the end of this statement. The date has to be set
    // afterwards, since writing the contents would bring the modification time back to the
    // present.
    std::ofstream(path) << "block";
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch());
    // A timespec wants whole seconds and the nanoseconds left over, hence the division and the
    // remainder. The first entry is the access time, the second the modification time; both get
    // the same value.
    const timespec times[2] = {{since.count() / 1000000000, since.count() % 1000000000},
                               {since.count() / 1000000000, since.count() % 1000000000}};
    // A fatal assertion leaves only this helper, not the test that called it, and it requires a
    // function returning void.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Gives a sorted set, because the order of a directory listing is unspecified. Only names are
// read, so a link that leads nowhere is listed as well.
std::set<std::string> bootstrapNames(const std::string& folder) {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(CloudBootstrapCache, ThePruneRemovesBlocksOlderThanTheMaximumAge) {
    testing::TemporaryFolder folder;
    const std::string cache = folder.file("cache");
    fs::create_directory(cache);
    // Taken once and handed both to the helper and to the prune, so the ages are exact and do not
    // grow while the test runs.
    const Clock::time_point now = Clock::now();
    using std::chrono::milliseconds;
    // Exactly the maximum age of 120 seconds, which is still kept; the next file, half a second
    // older, must go. A limit that included 120 or dropped the fraction would fail on one of the
    // two.
    bootstrapItemAged(cache + "/kept.block", now, std::chrono::seconds(120));
    bootstrapItemAged(cache + "/old.block", now, milliseconds(120500));
    // A negative age gives a date 30 seconds ahead, and such a block is kept.
    bootstrapItemAged(cache + "/future.block", now, -std::chrono::seconds(30));
    // This file and the next two are far past the limit, so only their names can save them: a
    // leading dot, an extension in capitals and a different extension do not count as blocks.
    bootstrapItemAged(cache + "/.a.block", now, std::chrono::hours(1));
    bootstrapItemAged(cache + "/x.BLOCK", now, std::chrono::hours(1));
    bootstrapItemAged(cache + "/other.txt", now, std::chrono::hours(1));
    // A date that cannot be read: the link leads nowhere.
    fs::create_symlink(folder.file("nowhere"), cache + "/dead.block");

    // The four are kept, old, future and dead: blocks are picked by name, so the broken link is
    // among them.
    EXPECT_EQ(cloudBootstrapCacheItems(cache).size(), 4u);
    // The two removed are old.block and dead.block, so a block whose date cannot be read is
    // treated as expired and not kept for good.
    EXPECT_EQ(pruneCloudBootstrapCacheLocked(now, cache, std::chrono::duration<double>(120.0)), 2);
    EXPECT_EQ(bootstrapNames(cache),
              (std::set<std::string>{"kept.block", "future.block", ".a.block", "x.BLOCK", "other.txt", "cache.lock"}));
    struct stat st {};
    ASSERT_EQ(::stat((cache + "/cache.lock").c_str(), &st), 0);
    // The mask 07777 drops the file type and keeps the permission, set-ID and sticky bits, so
    // exactly 0600 is demanded.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(fs::exists(folder.file("cache")));
}

TEST(CloudBootstrapCache, TheCleanOutCountsBlocksAndRemovesTemporaries) {
    testing::TemporaryFolder folder;
    const std::string cache = folder.file("cache");
    fs::create_directory(cache);
    const Clock::time_point now = Clock::now();
    // The empty braces mean an age of zero: unlike the prune, the clean-out removes blocks however
    // new they are.
    for (const char* name : {"a.block", "b.block", "c.block"}) bootstrapItemAged(cache + "/" + name, now, {});
    std::ofstream(cache + "/temporary-1") << "partial";
    fs::create_directories(cache + "/temporary-dir/inner");
    std::ofstream(cache + "/temporary-dir/inner/file") << "x";
    // The link points at the folder that holds both the cache and the file "outside", so following
    // it would delete that file, which is checked at the end.
    fs::create_symlink(folder.path(), cache + "/temporary-dir/link");  // removed, never followed
    std::ofstream(cache + "/Temporary-upper") << "x";
    std::ofstream(cache + "/.b.block") << "x";
    std::ofstream(folder.file("outside")) << "x";

    // Only the three blocks are counted, although the temporary file and the temporary folder with
    // its contents are removed too.
    EXPECT_EQ(clearCloudBootstrapCache(cache), 3);
    EXPECT_EQ(bootstrapNames(cache), (std::set<std::string>{"cache.lock", "Temporary-upper", ".b.block"}));
    EXPECT_TRUE(fs::exists(folder.file("outside")));
    // A second run finds no blocks, and the names it spared the first time still do not count.
    EXPECT_EQ(clearCloudBootstrapCache(cache), 0);
}

TEST(CloudBootstrapCache, AnAbsentFolderIsNeverMadeByMaintenance) {
    testing::PrivateCaches caches;
    // With false the function only looks, and neither maintenance call given no folder may create
    // one. This has to come before the call with true, which makes the folder.
    EXPECT_EQ(cloudBootstrapCacheDirectory(false), std::nullopt);
    EXPECT_EQ(pruneCloudBootstrapCacheLocked(Clock::now(), std::nullopt, std::chrono::duration<double>(120.0)), 0);
    EXPECT_EQ(clearCloudBootstrapCache(std::nullopt), 0);
    EXPECT_FALSE(fs::exists(caches.application()));

    const std::optional<std::string> made = cloudBootstrapCacheDirectory(true);
    ASSERT_EQ(made, caches.bootstrap());
    EXPECT_TRUE(fs::exists(caches.bootstrap() + "/CACHEDIR.TAG"));
    EXPECT_EQ(cloudBootstrapCacheDirectory(false), caches.bootstrap());

    // An existing folder open to others is set back to 0700.
    ::chmod(caches.bootstrap().c_str(), 0755);
    EXPECT_EQ(cloudBootstrapCacheDirectory(true), caches.bootstrap());
    struct stat st {};
    ASSERT_EQ(::stat(caches.bootstrap().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A folder that is a link is not the cache.
    testing::TemporaryFolder elsewhere;
    std::ofstream(elsewhere.file("x.block")) << "x";
    // The real folder must be gone before the link can take its name.
    fs::remove_all(caches.bootstrap());
    fs::create_directory_symlink(elsewhere.path(), caches.bootstrap());
    // Even when asked to create the folder, the function answers nothing for a link, so the block
    // behind it stays out of reach.
    EXPECT_EQ(cloudBootstrapCacheDirectory(true), std::nullopt);
    EXPECT_EQ(clearCloudBootstrapCache(std::nullopt), 0);
    EXPECT_TRUE(fs::exists(elsewhere.file("x.block")));
}

TEST(CloudBootstrapCache, ALockHeldElsewhereEndsTheBoundedWaitWithNothingDone) {
    if (!testing::FlockHolder::available()) GTEST_SKIP() << "flock(1) is not installed";
    testing::TemporaryFolder folder;
    const std::string cache = folder.file("cache");
    fs::create_directory(cache);
    // An hour old against a maximum age of one second, so nothing but the lock can keep this
    // block.
    bootstrapItemAged(cache + "/a.block", Clock::now(), std::chrono::hours(1));
    testing::FlockHolder holder(cache + "/cache.lock");
    // Must hold before going on: without the lock in the other process, the zeros below would
    // prove nothing about waiting.
    ASSERT_TRUE(holder.held());
    const auto bound = std::chrono::milliseconds(100);
    EXPECT_EQ(pruneCloudBootstrapCacheLocked(Clock::now(), cache, std::chrono::duration<double>(1.0), bound), 0);
    EXPECT_EQ(clearCloudBootstrapCache(cache, bound), 0);
    EXPECT_TRUE(fs::exists(cache + "/a.block"));
    // Ends the holder before the last prune. The value is a wait status, so it is taken apart with
    // the macros and not compared as an exit code.
    const int status = holder.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The same prune now removes the block, which shows that the lock alone held it back.
    EXPECT_EQ(pruneCloudBootstrapCacheLocked(Clock::now(), cache, std::chrono::duration<double>(1.0), bound), 1);
}

}  // namespace
}  // namespace tessarine
