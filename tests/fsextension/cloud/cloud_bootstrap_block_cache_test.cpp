// The bootstrap block cache in folders of the test's own, on a clock that
// stands still: expiry, containment, the newest answer, the block files'
// names (SHA-256 of "abc" is the standard's test vector), the budget, a
// second process and the lock held by flock(1).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>

#include "fsextension/cloud/cloud_bootstrap_block_cache.h"
#include "platform/fskit/fs_log.h"
#include "platform/log/unified_log.h"
#include "tests/support/cloud/recording_cloud_clock.h"
#include "tests/support/flock_holder.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/unified_log_capture.h"

namespace tessarine {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBootIdentity = "abc";
constexpr const char* kBootHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// 32 MiB, that is 32 * 1024 * 1024 bytes: the largest block that the budget test expects to be
// kept.
constexpr uint64_t kBootLimit = 33554432;

// The system clock counts from the Unix epoch, a CloudDate from the reference date, so the offset
// between the two is taken off here and added back in bootPlant.
CloudDate bootWallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
           kCloudReferenceDateOffset;
}

std::vector<uint8_t> bootBytes(size_t size, uint8_t fill) { return std::vector<uint8_t>(size, fill); }

// A block file planted by hand, its modification time `date`.
void bootPlant(const std::string& path, const std::vector<uint8_t>& bytes, CloudDate date) {
    // The stream is a temporary that closes at the end of this statement. The bytes are thus on
    // file before the time is set; a later flush would move the modification time to now.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    const double unix = date + kCloudReferenceDateOffset;
    // Splits the seconds into whole and fractional parts: 1000.25 becomes 1000 s and 250000000 ns.
    const timespec at{time_t(unix), long((unix - double(time_t(unix))) * 1e9)};
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    const timespec times[2] = {at, at};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A set, so that a comparison does not depend on the order in which the directory lists its
// entries.
std::set<std::string> bootNames(const std::string& folder) {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

size_t bootCount(const std::vector<std::string>& lines, const std::string& line) {
    return size_t(std::count(lines.begin(), lines.end(), line));
}

// A cache folder of its own and a clock at the wall's now, so that fresh
// files are not expired, in whole seconds, so that ages of files are exact;
// `unavailable` gives a folder that cannot be made.
struct BootRig {
    // Must stay ahead of the folder's path, whose initialiser calls it. The folder itself is not
    // created here: a test that plants files makes it first.
    testing::TemporaryFolder scratch;
    testing::RecordingCloudClock clock;
    std::string folder = scratch.file("CloudBootstrapCache-v1");

    BootRig() { clock.current = std::floor(bootWallNow()); }
    CloudBootstrapCacheOptions options(std::chrono::milliseconds lockWait = std::chrono::milliseconds(2000)) const {
        CloudBootstrapCacheOptions options;
        options.directoryOverride = folder;
        options.lockWait = lockWait;
        return options;
    }
    CloudBootstrapCacheOptions unavailable() {
        // A path that leads through a plain file cannot be created as a directory, whatever the
        // user's rights, so this also fails for root.
        std::ofstream(scratch.file("plain")) << "x";
        CloudBootstrapCacheOptions options;
        options.directoryOverride = scratch.file("plain") + "/CloudBootstrapCache-v1";
        return options;
    }
    std::string blockFile(uint64_t offset) const {
        return folder + "/" + kBootHash + "." + std::to_string(offset) + ".block";
    }
};

TEST(CloudBootstrapBlockCache, ABlockIsFoundUpToItsLifetimeInMemoryAndOnDisk) {
    struct Case {
        bool onDisk;
        double age;
        bool found;
    };
    // The lifetime is 120 seconds with its end included: an age of 120 is still found, 121 is not.
    for (const Case& c :
         {Case{false, 120, true}, Case{false, 121, false}, Case{true, 120, true}, Case{true, 121, false}}) {
        SCOPED_TRACE(::testing::Message() << (c.onDisk ? "disk" : "memory") << " age " << c.age);
        BootRig rig;
        const std::vector<uint8_t> bytes = bootBytes(4096, 7);
        bool found = false;
        if (c.onDisk) {
            fs::create_directory(rig.folder);
            // On disk the age comes from the file's modification time, so the file is planted in
            // the past and the clock stays put.
            bootPlant(rig.blockFile(0), bytes, rig.clock.current - c.age);
            CloudBootstrapCache cache(rig.options(), rig.clock);
            found = cache.lookup(kBootIdentity, 0).has_value();
            // An expired file is pruned by the lookup that passed it by.
            EXPECT_EQ(fs::exists(rig.blockFile(0)), c.found);
        } else {
            CloudBootstrapCache memoryOnly(rig.unavailable(), rig.clock);
            memoryOnly.store(kBootIdentity, 0, bytes);
            // In memory the age counts from the store, so here the clock moves instead. The cache
            // has to see the rig's clock itself, not a copy of its time.
            rig.clock.current += c.age;
            found = memoryOnly.lookup(kBootIdentity, 0).has_value();
        }
        EXPECT_EQ(found, c.found);
    }
}

TEST(CloudBootstrapBlockCache, AnOffsetInsideABlockAnswersTheWholeBlock) {
    struct Case {
        uint64_t probe;
        bool found;
    };
    // The block covers 4096 up to, but not including, 12288. The probes sit on both edges: 4095 is
    // just before it, 12287 is its last byte and 12288 is just past it.
    const Case cases[] = {{4095, false}, {4096, true}, {4096 + 100, true}, {4096 + 8191, true}, {4096 + 8192, false}};
    const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(8192);
        // Neighbouring bytes differ (5, 36, 67 and so on), so data shifted by a few bytes would
        // not compare equal.
        for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 31 + 5);
        return b;
    }();
    BootRig rig;
    CloudBootstrapCache writer(rig.options(), rig.clock);
    writer.store(kBootIdentity, 4096, bytes);
    for (const bool fromDisk : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << (fromDisk ? "disk" : "memory") << " at " << c.probe);
            // A cache of its own for each look on disk: its memory is empty.
            CloudBootstrapCache reader(rig.options(), rig.clock);
            // The writer answers from the entry it stored, the fresh reader from the file. Both
            // must give the block's own offset and all its bytes, not the part from the probe on.
            const std::optional<CloudBootstrapCache::Block> block =
                (fromDisk ? reader : writer).lookup(kBootIdentity, c.probe);
            ASSERT_EQ(block.has_value(), c.found);
            if (!block) continue;
            EXPECT_EQ(block->offset, 4096u);
            EXPECT_EQ(*block->data, bytes);
        }
    }
    // The same offset under another identity is a miss.
    EXPECT_FALSE(writer.lookup("abd", 4096).has_value());
}

TEST(CloudBootstrapBlockCache, OfOverlappingEntriesTheNewestAnswersAndAHitMakesAnEntryNewest) {
    BootRig rig;
    CloudBootstrapCache cache(rig.unavailable(), rig.clock);
    // The two blocks cover 0 to 8191 and 4096 to 12287. Offset 5000 lies in both, so its answer
    // shows which is newest; offset 100 lies in the first alone and can be used to touch it.
    cache.store(kBootIdentity, 0, bootBytes(8192, 'a'));
    cache.store(kBootIdentity, 4096, bootBytes(8192, 'b'));
    EXPECT_EQ(cache.lookup(kBootIdentity, 5000)->offset, 4096u);
    EXPECT_EQ(cache.lookup(kBootIdentity, 100)->offset, 0u);
    // The hit at 100 moved the first block to the newest place.
    EXPECT_EQ(cache.lookup(kBootIdentity, 5000)->offset, 0u);
    // Stored again, the second block replaces itself and is newest again.
    cache.store(kBootIdentity, 4096, bootBytes(8192, 'c'));
    const std::optional<CloudBootstrapCache::Block> block = cache.lookup(kBootIdentity, 5000);
    EXPECT_EQ(block->offset, 4096u);
    // The offset alone would not tell the replaced data from the new; the fill byte does.
    EXPECT_EQ(block->data->front(), 'c');
}

TEST(CloudBootstrapBlockCache, FilesWhoseNamesOrSizesAreNotBlocksAreIgnored) {
    const std::string hash = kBootHash;
    const std::vector<uint8_t> bytes = bootBytes(4096, 9);
    struct Case {
        std::string name;
        bool empty;
        bool found;
    };
    // The first row is the plain valid name, which shows that the rows below miss because of their
    // names or sizes. The last row is well formed, but its hash differs in the final digit and so
    // belongs to another identity.
    const Case cases[] = {
        {hash + ".0.block", false, true},
        {hash + "..0.block", false, true},  // empty parts do not count
        {hash + ".x.block", false, false},
        {hash + ".-0.block", false, false},
        {hash + ".0.0.block", false, false},
        {hash + ".block", false, false},
        {hash + ".0.blocks", false, false},
        {hash + ".0.block", true, false},
        {"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ae.0.block", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + (c.empty ? " (empty)" : ""));
        BootRig rig;
        fs::create_directory(rig.folder);
        bootPlant(rig.folder + "/" + c.name, c.empty ? std::vector<uint8_t>{} : bytes, rig.clock.current);
        CloudBootstrapCache cache(rig.options(), rig.clock);
        // Offset 10 rather than 0, inside the 4096 bytes of a valid block at 0.
        EXPECT_EQ(cache.lookup(kBootIdentity, 10).has_value(), c.found);
    }
}

TEST(CloudBootstrapBlockCache, OfTwoFilesHoldingTheOffsetTheLaterModifiedAnswers) {
    for (const bool firstIsLater : {true, false}) {
        SCOPED_TRACE(firstIsLater ? "block at 0 later" : "block at 4096 later");
        BootRig rig;
        fs::create_directory(rig.folder);
        // The ages are 1 and 2 seconds and swap between the rounds, so neither the lower nor the
        // higher offset can win by position. Both are far below the lifetime, so expiry plays no
        // part.
        bootPlant(rig.blockFile(0), bootBytes(8192, 'a'), rig.clock.current - (firstIsLater ? 1 : 2));
        bootPlant(rig.blockFile(4096), bootBytes(8192, 'b'), rig.clock.current - (firstIsLater ? 2 : 1));
        CloudBootstrapCache cache(rig.options(), rig.clock);
        const std::optional<CloudBootstrapCache::Block> block = cache.lookup(kBootIdentity, 5000);
        ASSERT_TRUE(block.has_value());
        EXPECT_EQ(block->offset, firstIsLater ? 0u : 4096u);
        EXPECT_EQ(block->data->front(), firstIsLater ? 'a' : 'b');
    }
}

TEST(CloudBootstrapBlockCache, AStoredBlockIsOneFileOfItsOwnWithNoTemporaryLeft) {
    BootRig rig;
    CloudBootstrapCache cache(rig.options(), rig.clock);
    cache.store(kBootIdentity, 4096, bootBytes(100, 1));
    // The second store has the same identity and offset and therefore the same file name. The size
    // of 200 checked below proves that it replaced the first file.
    cache.store(kBootIdentity, 4096, bootBytes(200, 2));
    EXPECT_EQ(bootNames(rig.folder),
              (std::set<std::string>{"cache.lock", "CACHEDIR.TAG", std::string(kBootHash) + ".4096.block"}));
    struct stat st {};
    ASSERT_EQ(::stat(rig.blockFile(4096).c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: 0600 lets the owner alone read
    // and write the block, and 0700 below keeps others out of the folder.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 200);
    ASSERT_EQ(::stat(rig.folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(CloudBootstrapBlockCache, TheBudgetKeepsABlockOfExactlyItsSizeAndNothingLarger) {
    struct Case {
        uint64_t size;
        bool kept;
    };
    // One byte decides: 33554432 bytes are kept, 33554433 are not.
    for (const Case& c : {Case{kBootLimit, true}, Case{kBootLimit + 1, false}}) {
        SCOPED_TRACE(c.size);
        BootRig rig;
        const std::vector<uint8_t> big = bootBytes(c.size, 3);
        // In memory: an older entry gives way either way.
        CloudBootstrapCache memoryOnly(rig.unavailable(), rig.clock);
        memoryOnly.store(kBootIdentity, 0, bootBytes(10, 4));
        // Together with the 10 bytes already held, even the block of exactly the limit goes over
        // the budget, so the older entry has to leave.
        memoryOnly.store(kBootIdentity, 65536, big);
        EXPECT_FALSE(memoryOnly.lookup(kBootIdentity, 0).has_value());
        EXPECT_EQ(memoryOnly.lookup(kBootIdentity, 65536).has_value(), c.kept);
        // On disk: the older file gives way only to a block that is written.
        fs::create_directory(rig.folder);
        bootPlant(rig.blockFile(0), bootBytes(10, 4), rig.clock.current - 5);
        // A new cache each time, so nothing from the memory part of the test can mix in. The
        // planted file is 5 seconds old, which makes it the older of the two without being
        // expired.
        CloudBootstrapCache(rig.options(), rig.clock).store(kBootIdentity, 65536, big);
        EXPECT_EQ(fs::exists(rig.blockFile(65536)), c.kept);
        // A block that is too large is refused before it costs anything on disk: the 10 byte file
        // survives exactly when the big one was not written.
        EXPECT_EQ(fs::exists(rig.blockFile(0)), !c.kept);
    }
}

TEST(CloudBootstrapBlockCache, WithoutItsFolderTheCacheWorksInMemoryAndSaysSoOnce) {
    BootRig rig;
    const UnifiedLogCapture capture;
    CloudBootstrapCache cache(rig.unavailable(), rig.clock);
    EXPECT_FALSE(cache.lookup(kBootIdentity, 0).has_value());
    cache.store(kBootIdentity, 0, bootBytes(10, 1));
    cache.store(kBootIdentity, 10, bootBytes(10, 2));
    // Offset 15 lies in the second block, 10 to 19, and not in the first, 0 to 9.
    EXPECT_EQ(cache.lookup(kBootIdentity, 15)->offset, 10u);
    // One lookup and two stores have each met the missing folder by now, yet the line must appear
    // a single time.
    EXPECT_EQ(bootCount(capture.messages("fs"),
                        "cloud bootstrap App Group container is unavailable; using memory cache only"),
              1u);
}

TEST(CloudBootstrapBlockCache, ABlockStoredByOneProcessIsFoundByAnother) {
    BootRig rig;
    const std::vector<uint8_t> bytes = bootBytes(8192, 'p');
    {
        const UnifiedLogCapture capture;
        // The cache is a temporary and gone after this statement, so the lookup in the child can
        // be answered from the file alone.
        CloudBootstrapCache(rig.options(), rig.clock).store(kBootIdentity, 0, bytes);
        EXPECT_EQ(bootCount(capture.messages("fs"), "stored cloud probe block offset 0, length 8192"), 1u);
    }
    // The log's file writer must be idle: a fork while it holds its queue's
    // lock would leave the child's first line waiting for ever.
    fskit::fsLogDrain();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // A failed expectation in the child would not reach the parent's test result, so the outcome
    // travels as an exit code. _exit ends the child without running the parent's exit handlers or
    // the rest of the test program a second time.
    if (child == 0) {
        const UnifiedLogCapture capture;
        CloudBootstrapCache second(rig.options(), rig.clock);
        const std::optional<CloudBootstrapCache::Block> block = second.lookup(kBootIdentity, 100);
        const bool logged = bootCount(capture.messages("fs"), "cloud bootstrap cache hit offset 0, length 8192") == 1;
        ::_exit(!block ? 2 : block->offset != 0 || *block->data != bytes ? 3 : !logged ? 4 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code means something only if the child ended by itself; a child killed by a signal
    // fails here.
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: miss, 3: other bytes, 4: no hit line";
}

TEST(CloudBootstrapBlockCache, ALockHeldElsewhereMakesAMissAndNoWriteAfterTheBoundedWait) {
    if (!testing::FlockHolder::available()) GTEST_SKIP() << "flock(1) is not installed";
    BootRig rig;
    // Short, so that each operation blocked by the lock gives up quickly; the rig's default would
    // wait up to two seconds.
    const std::chrono::milliseconds bound(50);
    CloudBootstrapCache(rig.options(), rig.clock).store(kBootIdentity, 0, bootBytes(100, 1));
    {
        testing::FlockHolder holder(rig.folder + "/cache.lock");
        ASSERT_TRUE(holder.held());
        CloudBootstrapCache cache(rig.options(bound), rig.clock);
        // The block is on disk, but this cache has an empty memory and cannot get the lock, so it
        // reports a miss instead of blocking on.
        EXPECT_FALSE(cache.lookup(kBootIdentity, 0).has_value());
        // The write is dropped, the memory entry stays.
        cache.store(kBootIdentity, 4096, bootBytes(100, 2));
        EXPECT_FALSE(fs::exists(rig.blockFile(4096)));
        // The lock is still held, so this answer can come from memory alone.
        EXPECT_TRUE(cache.lookup(kBootIdentity, 4096).has_value());
        EXPECT_EQ(holder.stop(), 0);
    }
    // With the lock released, a fresh cache finds the first block again: the earlier miss was due
    // to the lock and the file was left intact.
    CloudBootstrapCache after(rig.options(bound), rig.clock);
    EXPECT_TRUE(after.lookup(kBootIdentity, 0).has_value());
}

}  // namespace
}  // namespace tessarine
