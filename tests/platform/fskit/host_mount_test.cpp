/*
 * Mounts a test volume through the kernel, drives it with ordinary programs and system calls, and
 * compares what they saw with what the volume and the adapter recorded. The usual path is to skip
 * where FUSE cannot be used, mount as a MountSetup says, check mounted(), work below the mount
 * point, and call unmountAndWait() before the final counts are read. While the mount is live the
 * host may still change the record, so it is read under its mutex or as a snapshot. Counts of
 * nodes and items follow the kernel's forgets, which arrive late, so those tests poll.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <random>
#include <thread>
#include <vector>

#include "platform/fskit/reply.h"
#include "tests/platform/fskit/mounted_test_volume.h"
#include "tests/support/kernel_caches_share.h"

namespace tessarine::fskit::testing {
namespace {

using tessarine::testing::runProgram;

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would end
// the helper and the test would run on. The do-while makes it a single statement.
#define SKIP_WITHOUT_FUSE()                                                                         \
    do {                                                                                            \
        if (auto reason = MountedTestVolume::skipReason(); !reason.empty()) GTEST_SKIP() << reason; \
    } while (0)

// Unlike a plain split, a last line without a line feed is kept, and a final line feed adds no
// empty line: "a\nb" and "a\nb\n" both give two lines.
std::vector<std::string> outputLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

TEST(FskitHostMount, ListsStatsAndCopiesThroughTheKernel) {
    SKIP_WITHOUT_FUSE();
    MountedTestVolume volume;
    ASSERT_TRUE(volume.mounted()) << volume.readyLine();
    const std::string mnt = volume.mountPoint();

    std::string listing;
    ASSERT_EQ(runProgram({"ls", "-la", mnt}, &listing), 0);
    // The space before and the line feed after pin the whole name at the end of its line, so "
    // .\n" is not satisfied by the ".." entry.
    for (const char* name : {" .\n", " ..\n", " big.bin\n", " hello.txt\n", " many\n", " sub\n"})
        EXPECT_NE(listing.find(name), std::string::npos) << name << " missing from\n" << listing;

    // The root shows inode 2, its mode, link count and size.
    std::string rootStat;
    ASSERT_EQ(runProgram({"stat", "-c", "%i %a %h %s", mnt}, &rootStat), 0);
    EXPECT_EQ(rootStat, "2 755 2 0\n");
    std::string fileStat;
    ASSERT_EQ(runProgram({"stat", "-c", "%i %a %s %F", mnt + "/sub/nested.txt"}, &fileStat), 0);
    // Cuts off the inode number, which the test does not fix. The 7 is the length of "nested\n".
    EXPECT_EQ(fileStat.substr(fileStat.find(' ')), " 644 7 regular file\n");

    // A 5 MiB file compares equal to its bytes written here.
    std::string reference = volume.directory() + "/reference.bin";
    {
        std::vector<char> bytes(kBigFileSize);
        for (uint64_t i = 0; i < kBigFileSize; ++i) bytes[i] = static_cast<char>(memoryVolumeByte(i));
        std::ofstream(reference, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // cmp exits with 0 only if both content and length agree, so a short read at the end of the
    // file would show as well.
    EXPECT_EQ(runProgram({"cmp", reference, mnt + "/big.bin"}), 0);
    std::string hello;
    EXPECT_EQ(runProgram({"cat", mnt + "/hello.txt"}, &hello), 0);
    EXPECT_EQ(hello, "Hello, Tessarine!\n");

    // Read-only: the kernel refuses writes before they reach the volume.
    EXPECT_NE(runProgram({"touch", mnt + "/new.txt"}), 0);
    EXPECT_EQ(volume.unmountAndWait(), kHostExitOK);
}

// On a read-only mount, the read after a large one that continues the file's
// last is under way before the kernel asks for it; a read that breaks the
// stream still gets its own bytes.
TEST(FskitHostMount, LargeReadsInARowAreReadAheadAndEveryReadGetsItsBytes) {
    SKIP_WITHOUT_FUSE();
    MountedTestVolume volume;
    ASSERT_TRUE(volume.mounted()) << volume.readyLine();
    const int fd = open((volume.mountPoint() + "/big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);  // the kernel asks for what is read, no more
    constexpr uint64_t kMiB = 1 << 20;
    std::vector<uint8_t> bytes(kMiB);
    // Reads 1 and 2 continue the one before, so the next MiB is started early. Asking for 4 breaks
    // the row, and the bytes fetched for 3 are no longer at hand when 3 is asked for last.
    for (uint64_t mib : {0, 1, 2, 4, 3}) {  // 3 is read ahead after 2, then the reader skips it
        SCOPED_TRACE(mib);
        ASSERT_EQ(pread(fd, bytes.data(), kMiB, off_t(mib * kMiB)), ssize_t(kMiB));
        // About 257 samples per MiB. The step is three short of 4096, so the samples drift through
        // the page and would also catch bytes shifted within one.
        for (uint64_t i = 0; i < kMiB; i += 4093) ASSERT_EQ(bytes[i], memoryVolumeByte(mib * kMiB + i)) << i;
    }
    close(fd);
    // Once the host is gone, no read ahead is still on its way.
    EXPECT_EQ(volume.unmountAndWait(), kHostExitOK);
    const auto reads = volume.fileSystem()->record()->bigFileReadsSnapshot();
    // Counts reads of exactly one MiB at that offset; a request split into smaller ones would not
    // be counted and would fail the checks below.
    auto readsAt = [&](uint64_t mib) { return std::count(reads.begin(), reads.end(), std::pair{mib * kMiB, kMiB}); };
    EXPECT_EQ(readsAt(3), 2);  // ahead, then when asked
    // One each, though some were started ahead: the early read answered the kernel's request
    // instead of being followed by a second one.
    for (uint64_t mib : {0, 1, 2, 4}) EXPECT_EQ(readsAt(mib), 1) << mib;
}

TEST(FskitHostMount, PackerOfSevenListsEveryNameOnce) {
    SKIP_WITHOUT_FUSE();
    MountedTestVolume volume(MountSetup{.maxEntriesPerEnumeration = 7});
    ASSERT_TRUE(volume.mounted()) << volume.readyLine();
    std::string output;
    // -f lists in the order the entries arrive, unsorted, and includes "." and "..", hence the two
    // extra names below. The small limit makes the listing resume many times, and a wrong resume
    // point would repeat or skip a name.
    ASSERT_EQ(runProgram({"ls", "-1", "-f", volume.mountPoint() + "/many"}, &output), 0);
    std::map<std::string, int> seen;
    for (const auto& name : outputLines(output)) ++seen[name];
    EXPECT_EQ(seen.size(), static_cast<size_t>(kManyEntries) + 2);
    for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
    char name[32];
    for (int i = 0; i < kManyEntries; ++i) {
        std::snprintf(name, sizeof name, "entry-%04d", i);
        EXPECT_EQ(seen.count(name), 1u) << name;
    }
    EXPECT_EQ(seen.count("."), 1u);
    EXPECT_EQ(seen.count(".."), 1u);
    // Seven per call: the listing took at least 143 enumeration calls.
    {
        // The lock has its own scope, so it is released before the unmount, during which the host
        // may want the same mutex.
        auto record = volume.fileSystem()->record();
        std::lock_guard lock(record->mutex);
        EXPECT_GE(record->enumerations, static_cast<unsigned long>(kManyEntries / 7));
    }
    EXPECT_EQ(volume.unmountAndWait(), kHostExitOK);
}

TEST(FskitHostMount, ReadOnlyListingCarriesAttributesAndKeepsLookupsBalanced) {
    SKIP_WITHOUT_FUSE();
    // Seven per call: many replies, each entry a kernel lookup to balance.
    MountedTestVolume volume(MountSetup{.maxEntriesPerEnumeration = 7});
    ASSERT_TRUE(volume.mounted()) << volume.readyLine();
    const std::string many = volume.mountPoint() + "/many";
    std::string listing;
    ASSERT_EQ(runProgram({"ls", "-ln", "--time-style=+", many}, &listing), 0);
    unsigned long queriesAfterListing;
    {
        auto record = volume.fileSystem()->record();
        std::lock_guard lock(record->mutex);
        queriesAfterListing = record->attributeQueries;
    }
    // Every entry listed with its size; the attributes came with the listing,
    // not from a lookup per name.
    int listed = 0;
    for (const auto& line : outputLines(listing)) {
        if (line.find("entry-") == std::string::npos) continue;
        ++listed;
        // The empty time format leaves two spaces between size and name. The size is 11 because
        // each file holds its name and a line feed: "entry-0500\n".
        EXPECT_NE(line.find(" 11  entry-"), std::string::npos) << line;
    }
    EXPECT_EQ(listed, kManyEntries);
    // A query for each name would make at least kManyEntries of them; a tenth leaves room for the
    // folders and other lookups around the listing.
    EXPECT_LT(queriesAfterListing, static_cast<unsigned long>(kManyEntries / 10));
    // The kernel knows the listed names: stat and open need no further query.
    struct stat info {};
    ASSERT_EQ(stat((many + "/entry-0500").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 11);
    EXPECT_EQ(runProgram({"cat", many + "/entry-0999"}), 0);

    // Taken before the unmount so that the item count can still be asked for once the host has
    // finished.
    auto volumeObject = volume.fileSystem()->volume();
    EXPECT_EQ(volume.unmountAndWait(), kHostExitOK);
    EXPECT_EQ(volume.trackedAtShutDown(), 0u);
    EXPECT_EQ(volumeObject->liveItemCount(), 0u);
    EXPECT_EQ(volume.fileSystem()->record()->reclaimsOfUnknownItems, 0u);
}

TEST(FskitHostMount, MountTableShowsTypeReadOnlyAndCanonicalSource) {
    SKIP_WITHOUT_FUSE();
    // Option injection through the source path: its "," must not start a
    // new option, and " " and "\" must reach the table unchanged.
    MountedTestVolume volume(MountSetup{.sourceName = "odd, name\\x,allow_other.tvc", .options = {"-o", "nobrowse"}});
    ASSERT_TRUE(volume.mounted()) << volume.readyLine();
    EXPECT_TRUE(volume.visibleAtReady());
    auto ready = nlohmann::json::parse(volume.readyLine());
    EXPECT_EQ(ready["ok"], true);
    EXPECT_EQ(ready["mountPoint"], volume.mountPoint());

    std::string output;
    ASSERT_EQ(runProgram({"findmnt", "-J", "-o", "TARGET,SOURCE,FSTYPE,OPTIONS", "--mountpoint", volume.mountPoint()},
                         &output),
              0);
    auto table = nlohmann::json::parse(output);
    ASSERT_EQ(table["filesystems"].size(), 1u) << output;
    const auto& entry = table["filesystems"][0];
    EXPECT_EQ(entry["fstype"], "fuse.tessarine");
    EXPECT_EQ(entry["source"], volume.source());
    EXPECT_EQ(entry["target"], volume.mountPoint());
    std::string options = entry["options"];
    std::vector<std::string> flags;
    // Splits at commas, and the last option ends at the end of the text. For "ro,nosuid" the parts
    // start at 0 and 3; the next start is 10, past the size of 9, and ends the loop. Whole words
    // are compared because "ro" could also be found inside a longer option.
    for (size_t start = 0, comma; start <= options.size(); start = comma + 1) {
        comma = options.find(',', start);
        if (comma == std::string::npos) comma = options.size();
        flags.push_back(options.substr(start, comma - start));
    }
    for (const char* flag : {"ro", "nosuid", "nodev", "noexec"})
        EXPECT_NE(std::find(flags.begin(), flags.end(), flag), flags.end()) << flag << " in " << options;
    EXPECT_EQ(options.find("allow_other"), std::string::npos) << options;

    // Read-ahead of at least 1 MiB on the mount's device.
    std::ifstream mountInfo("/proc/self/mountinfo");
    bool found = false;
    for (std::string line; std::getline(mountInfo, line);) {
        auto mount = parseMountInfoLine(line);
        if (!mount || mount->mountPoint != volume.mountPoint()) continue;
        // The kernel names the folder after the device number of the mount. If the file cannot be
        // read, kilobytes stays 0 and the check fails rather than passing unnoticed.
        std::ifstream readAhead("/sys/class/bdi/" + std::to_string(mount->major) + ":" + std::to_string(mount->minor) +
                                "/read_ahead_kb");
        int kilobytes = 0;
        readAhead >> kilobytes;
        EXPECT_GE(kilobytes, 1024);
        found = true;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(volume.unmountAndWait(), kHostExitOK);
}

TEST(FskitHostMount, AnImageMountsReadOnlyFromABlockDeviceOfItsFile) {
    SKIP_WITHOUT_FUSE();
    // No "-r": an image is never written, whatever the volume would allow.
    MountedTestVolume volume(
        MountSetup{.sourceName = "disk.tvmproxy", .options = {"-o", "testwritable"}, .image = true});
    ASSERT_TRUE(volume.mounted()) << volume.readyLine();
    std::string output;
    ASSERT_EQ(
        runProgram({"findmnt", "-n", "-o", "SOURCE,FSTYPE,OPTIONS", "--mountpoint", volume.mountPoint()}, &output), 0);
    // The source is the first column, so it ends at the first space; this works because this
    // source name has none.
    EXPECT_EQ(output.substr(0, output.find(' ')), volume.source());
    EXPECT_NE(output.find(" fuse.tessarine "), std::string::npos) << output;
    EXPECT_NE(output.find(" ro,"), std::string::npos) << output;
    {
        // The stream is closed at the end of this block. A file still open would keep the mount
        // busy when it is unmounted below.
        std::ifstream hello(volume.mountPoint() + "/hello.txt");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(hello), {}), "Hello, Tessarine!\n");
    }
    EXPECT_NE(::mkdir((volume.mountPoint() + "/new").c_str(), 0700), 0);
    EXPECT_EQ(errno, EROFS);
    // Shows that the volume was given a block device resource, and was loaded once.
    EXPECT_EQ(volume.fileSystem()->record()->resourceTypesSnapshot(),
              std::vector<std::string>{"FSBlockDeviceResource"});
    EXPECT_EQ(volume.unmountAndWait(), kHostExitOK);
}

TEST(FskitHostMount, UnmountReleasesEverythingInOrderBeforeTheWaitReturns) {
    SKIP_WITHOUT_FUSE();
    // The counters may already have been moved by earlier tests, so they are compared with their
    // values from before the mount and not with zero.
    unsigned long duplicatesBefore = duplicateReplyCount();
    unsigned long unansweredBefore = unansweredReplyCount();
    MountedTestVolume volume;
    ASSERT_TRUE(volume.mounted()) << volume.readyLine();
    EXPECT_TRUE(volume.visibleAtReady());
    // Work that leaves lookups behind in the kernel.
    EXPECT_EQ(runProgram({"ls", "-laR", volume.mountPoint()}), 0);
    EXPECT_EQ(runProgram({"cat", volume.mountPoint() + "/hello.txt", volume.mountPoint() + "/sub/nested.txt"}), 0);
    auto volumeObject = volume.fileSystem()->volume();
    ASSERT_TRUE(volumeObject);
    {
        // An open file keeps its inode, and so its lookup, in the kernel
        // (other tests may drop the kernel's caches meanwhile).
        int fd = open((volume.mountPoint() + "/sub/nested.txt").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_GT(volumeObject->liveItemCount(), 0u);
        // Closed before the unmount, which an open file would hold up; the counts of opens and
        // closes must also match afterwards.
        close(fd);
    }

    EXPECT_EQ(volume.unmountAndWait(), kHostExitOK);
    EXPECT_TRUE(volume.unloadedWhenWaitReturned());
    EXPECT_EQ(volume.trackedAtShutDown(), 0u);
    EXPECT_EQ(volumeObject->liveItemCount(), 0u);
    // Read without the mutex: the wait has returned and the volume is unloaded, so the host no
    // longer changes it.
    const auto& record = *volume.fileSystem()->record();
    EXPECT_EQ(record.reclaimsOfUnknownItems, 0u);
    EXPECT_EQ(record.opens, record.closes);
    // The whole list is compared, so a step that is missing, repeated or out of turn fails.
    std::vector<std::string> expected = {"load", "activate", "mount", "unmount", "deactivate", "unload"};
    EXPECT_EQ(record.snapshot(), expected);
    EXPECT_EQ(duplicateReplyCount(), duplicatesBefore);
    EXPECT_EQ(unansweredReplyCount(), unansweredBefore);
    EXPECT_FALSE(tessarineMountAt(volume.mountPoint()));
}

TEST(FskitHostMount, RefusedActivationFailsTheMountCommand) {
    SKIP_WITHOUT_FUSE();
    MountedTestVolume volume(MountSetup{.options = {"-o", "ro,testfail=activate"}});
    EXPECT_FALSE(volume.mounted());
    auto ready = nlohmann::json::parse(volume.readyLine());
    EXPECT_EQ(ready["ok"], false);
    EXPECT_EQ(ready["domain"], "NSPOSIXErrorDomain");
    EXPECT_EQ(ready["code"], EACCES);
    EXPECT_FALSE(tessarineMountAt(volume.mountPoint()));
    // The ready line comes before the host is finished. Without this wait the record could be read
    // before "unload" is in it.
    EXPECT_TRUE(waitForHostExit(volume.mountPoint(), std::chrono::seconds(30)));
    // What was loaded is unloaded, but there is no "unmount" or "deactivate" for steps that did
    // not succeed.
    std::vector<std::string> expected = {"load", "activate", "unload"};
    EXPECT_EQ(volume.fileSystem()->record()->snapshot(), expected);
}

TEST(FskitHostMount, HandedOverSourceDescriptorIsServedAndClosed) {
    SKIP_WITHOUT_FUSE();
    MountedTestVolume volume(MountSetup{.sourceDescriptor = true});
    ASSERT_TRUE(volume.mounted()) << volume.readyLine();
    // The number is remembered so that it can be asked about after the unmount. Nothing may be
    // opened between the unmount and that question, or the number could be in use again.
    int fd = volume.sourceDescriptor();
    EXPECT_GE(fcntl(fd, F_GETFD), 0);
    std::string hello;
    EXPECT_EQ(runProgram({"cat", volume.mountPoint() + "/hello.txt"}, &hello), 0);
    EXPECT_EQ(hello, "Hello, Tessarine!\n");
    EXPECT_EQ(volume.unmountAndWait(), kHostExitOK);
    errno = 0;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(FskitHostMount, FailureAfterUnmountExitsThree) {
    SKIP_WITHOUT_FUSE();
    MountedTestVolume volume(MountSetup{.options = {"-o", "ro,testfail=deactivate"}});
    ASSERT_TRUE(volume.mounted()) << volume.readyLine();
    // The mount itself is gone by then, so the failure has an exit code of its own. The list below
    // shows that unloading still follows a failed deactivation.
    EXPECT_EQ(volume.unmountAndWait(), kHostExitFailedAfterUnmount);
    std::vector<std::string> expected = {"load", "activate", "mount", "unmount", "deactivate", "unload"};
    EXPECT_EQ(volume.fileSystem()->record()->snapshot(), expected);
}

TEST(FskitHostMount, SignalsEndTheHostCleanlyAndAKilledHostLeavesNoMount) {
    SKIP_WITHOUT_FUSE();
    {
        MountedTestVolume volume(MountSetup{.ownProcess = true});
        ASSERT_TRUE(volume.mounted()) << volume.readyLine();
        EXPECT_TRUE(tessarineMountAt(volume.mountPoint()));
        // SIGTERM lets the host unmount and finish in order, so it exits as after an ordinary
        // unmount and the mount is gone at once.
        EXPECT_EQ(volume.killHost(SIGTERM), kHostExitOK);
        EXPECT_FALSE(tessarineMountAt(volume.mountPoint()));
    }
    MountedTestVolume volume(MountSetup{.ownProcess = true});
    ASSERT_TRUE(volume.mounted()) << volume.readyLine();
    // A process ended by a signal is reported as the shell does it, 128 plus the signal number:
    // 137 for SIGKILL. The host had no chance to unmount, which is why the mount is polled for
    // below.
    EXPECT_EQ(volume.killHost(SIGKILL), 128 + SIGKILL);
    EXPECT_TRUE(waitForHostExit(volume.mountPoint(), std::chrono::seconds(30)));
    // The unmount helper notices the dead host and detaches the mount.
    bool gone = false;
    // Up to 3000 rounds of 10 ms, half a minute. The assignment inside the condition keeps the
    // last answer for the check after the loop.
    for (int i = 0; i < 3000 && !(gone = !tessarineMountAt(volume.mountPoint())); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone);
}

// The adapter's nodes other than the root, and the items the volume holds
// for the layer.
struct HeldItems {
    size_t nodes = 0;
    size_t items = 0;
    // Also supplies the != that the polling loop uses.
    bool operator==(const HeldItems&) const = default;
};

// Found by GoogleTest when a comparison fails, so the message shows both counts instead of raw
// bytes.
std::ostream& operator<<(std::ostream& out, const HeldItems& held) {
    return out << held.nodes << " nodes, " << held.items << " volume items";
}

// The two counts are read one after the other, so during forgets they may belong to different
// moments; compare them once things have settled, or poll.
HeldItems heldItems(const MountedTestVolume& volume) {
    return {volume.adapter()->trackedItemCount(), volume.fileSystem()->volume()->liveItemCount()};
}

// Drops the kernel's dentries and inodes until both counts are down to
// `floor` or half a minute has passed (the kernel sends its forgets in the
// background); answers the counts then.
HeldItems heldAfterTheKernelForgets(const MountedTestVolume& volume, size_t floor) {
    const HeldItems wanted{floor, floor};
    const tessarine::testing::KernelCachesDrop caches;
    // Tests before it drops, so a volume already at the floor costs nothing. Up to 300 rounds of
    // 100 ms. One drop may not be enough, since an inode in use at that moment stays in the cache.
    for (int attempt = 0; attempt < 300 && heldItems(volume) != wanted; ++attempt) {
        caches.drop();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Reads the counts afresh. After a timeout they differ from the floor, and the caller's
    // comparison reports them.
    return heldItems(volume);
}

// A walk makes a node per entry; once the kernel forgets them the table is
// back to what the kernel still holds, and lookups find their way again.
TEST(FskitHostMount, TheNodeTableShrinksBackWhenTheKernelForgetsAWalk) {
    SKIP_WITHOUT_FUSE();
    if (!tessarine::testing::KernelCachesDrop::possible()) GTEST_SKIP() << "cannot write /proc/sys/vm/drop_caches";
    // Must equal the testmany value in the options below, which sets how many entries the folder
    // has.
    constexpr size_t kWalked = 10000;
    MountedTestVolume volume(MountSetup{.options = {"-o", "ro,testmany=10000"}});
    ASSERT_TRUE(volume.mounted()) << volume.readyLine();
    const std::string mnt = volume.mountPoint();
    // An open file holds its inode and its folder's.
    const int held = open((mnt + "/sub/nested.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);

    std::string listing;
    ASSERT_EQ(runProgram({"ls", "-lR", mnt}, &listing), 0);
    EXPECT_NE(listing.find(" entry-9999\n"), std::string::npos);
    // At least, not exactly: the folders and the other files on the volume have nodes as well.
    EXPECT_GE(heldItems(volume).nodes, kWalked);

    const unsigned long reclaimsBefore = volume.adapter()->reclaimCount();
    // The floor of 2 stands for the file held open and the folder it lies in; the root is not
    // counted. Any other descriptor left open on the mount would keep the counts above it.
    EXPECT_EQ(heldAfterTheKernelForgets(volume, 2), (HeldItems{2, 2}));
    EXPECT_GE(volume.adapter()->reclaimCount() - reclaimsBefore, kWalked);

    struct stat info {};
    // This entry's node was dropped with the others, so the answer needs a new lookup by name.
    ASSERT_EQ(stat((mnt + "/many/entry-4321").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 11);
    char byte = 0;
    // The file held open throughout must still be readable after thousands of reclaims around it;
    // 'n' is the first byte of "nested\n".
    EXPECT_EQ(pread(held, &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'n');
    close(held);

    auto volumeObject = volume.fileSystem()->volume();
    EXPECT_EQ(volume.unmountAndWait(), kHostExitOK);
    EXPECT_EQ(volumeObject->liveItemCount(), 0u);
    EXPECT_EQ(volume.fileSystem()->record()->reclaimsOfUnknownItems, 0u);
}

// Eight processes' worth of lookups against forgets the kernel sends as it
// drops its caches: every answer right, and once the kernel has forgotten
// everything neither the adapter nor the volume holds an item.
TEST(FskitHostMount, ConcurrentLookupsAgainstForgetsLeaveNoUntrackedItem) {
    SKIP_WITHOUT_FUSE();
    if (!tessarine::testing::KernelCachesDrop::possible()) GTEST_SKIP() << "cannot write /proc/sys/vm/drop_caches";
    MountedTestVolume volume;
    ASSERT_TRUE(volume.mounted()) << volume.readyLine();
    const std::string mnt = volume.mountPoint();
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    const tessarine::testing::KernelCachesDrop caches;
    std::thread dropper([&] {
        // Runs until all workers are done, so that forgets keep arriving between and during their
        // lookups.
        while (!stop) {
            caches.drop();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&, t] {
            // Seeded with the thread's number: the threads ask for different names, and each asks
            // for the same ones in every run.
            std::mt19937 random(t);
            char name[64];
            for (int round = 0; round < 300; ++round) {
                std::snprintf(name, sizeof name, "/many/entry-%04d", static_cast<int>(random() % kManyEntries));
                struct stat info {};
                if (stat((mnt + name).c_str(), &info) != 0 || info.st_size != 11) ++failures;
                if (stat((mnt + "/sub/nested.txt").c_str(), &info) != 0) ++failures;
                // Each thread lists the folder once in 25 rounds, 12 times in all, and in
                // different rounds: thread 3 in rounds 3, 28, 53 and so on. Listings thus overlap
                // with the other threads' lookups.
                if (round % 25 == t % 25) {
                    DIR* dir = opendir((mnt + "/many").c_str());
                    int count = 0;
                    if (!dir) {
                        ++failures;
                        continue;
                    }
                    while (readdir(dir)) ++count;
                    closedir(dir);
                    // readdir also answers "." and "..". A count that is off means an entry was
                    // lost or repeated while nodes were being forgotten.
                    if (count != kManyEntries + 2) ++failures;
                }
            }
        });
    }
    for (auto& worker : workers) worker.join();
    // Set after the workers have been joined, and before the join that waits for the dropper to
    // see it; the other way round that join would not return.
    stop = true;
    dropper.join();
    EXPECT_EQ(failures, 0);
    // Nothing is open on the mount any more, so the floor is zero: a node or item left over has
    // lost its matching forget.
    EXPECT_EQ(heldAfterTheKernelForgets(volume, 0), (HeldItems{0, 0}));

    auto volumeObject = volume.fileSystem()->volume();
    EXPECT_EQ(volume.unmountAndWait(), kHostExitOK);
    EXPECT_EQ(volumeObject->liveItemCount(), 0u);
    EXPECT_EQ(volume.fileSystem()->record()->reclaimsOfUnknownItems, 0u);
}

}  // namespace
}  // namespace tessarine::fskit::testing

namespace tessarine::fskit::testing {
namespace {

// A file that cannot be opened gives an empty string, so a comparison with expected content fails.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A volume read without opens: the kernel opens every file itself, so no
// open reaches the volume, and still two opens of one file, a listing during
// a read and eight readers at once each get their bytes; once the kernel has
// forgotten everything, nothing is held.
TEST(FskitHostMount, FilesTheKernelOpensItselfAreReadRightByEveryReader) {
    SKIP_WITHOUT_FUSE();
    if (!tessarine::testing::KernelCachesDrop::possible()) GTEST_SKIP() << "cannot write /proc/sys/vm/drop_caches";
    MountedTestVolume volume(MountSetup{.options = {"-o", "ro,testnoopens,testbigmib=16"}});
    ASSERT_TRUE(volume.mounted()) << volume.readyLine();
    const std::string mnt = volume.mountPoint();
    constexpr uint64_t kMiB = 1 << 20;
    // Takes the file offset of the first byte as well, since the expected value depends on the
    // place in the file and not in the buffer.
    auto bigBytesRight = [](const std::vector<uint8_t>& bytes, uint64_t at) {
        for (uint64_t i = 0; i < bytes.size(); i += 4093)
            if (bytes[i] != memoryVolumeByte(at + i)) return false;
        return true;
    };

    const int first = open((mnt + "/big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    const int second = open((mnt + "/big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    std::atomic<bool> reading{true};
    std::atomic<int> listingFailures{0};
    // Lists another folder for as long as the reads go on. The name it looks for stands well into
    // the folder, so a listing cut short early counts as a failure too.
    std::thread lister([&] {
        while (reading) {
            std::string listing;
            if (runProgram({"ls", "-l", mnt + "/many"}, &listing) != 0 ||
                listing.find(" entry-0099\n") == std::string::npos)
                ++listingFailures;
        }
    });
    std::vector<uint8_t> bytes(kMiB);
    // One descriptor goes up from 0 to 7 and the other down from 15 to 8, so together they cover
    // the 16 MiB once, from both ends, and neither may be given bytes meant for the other.
    for (uint64_t mib = 0; mib < 8; ++mib) {
        SCOPED_TRACE(mib);
        ASSERT_EQ(pread(first, bytes.data(), kMiB, off_t(mib * kMiB)), ssize_t(kMiB));
        EXPECT_TRUE(bigBytesRight(bytes, mib * kMiB));
        ASSERT_EQ(pread(second, bytes.data(), kMiB, off_t((15 - mib) * kMiB)), ssize_t(kMiB));
        EXPECT_TRUE(bigBytesRight(bytes, (15 - mib) * kMiB));
    }
    reading = false;
    lister.join();
    EXPECT_EQ(listingFailures, 0);
    // Both must be closed before the wait for the kernel's forgets below: an open file keeps its
    // inode, and the counts could not reach zero.
    close(first);
    close(second);

    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            char name[64];
            // Steps of eight from the thread's own number: thread 3 reads entries 3, 11, 19 and so
            // on, so each entry is read by exactly one thread.
            for (int i = t; i < kManyEntries; i += 8) {
                std::snprintf(name, sizeof name, "entry-%04d", i);
                if (fileText(mnt + "/many/" + name) != std::string(name) + "\n") ++failures;
            }
        });
    }
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(failures, 0);
    {
        const auto record = volume.fileSystem()->record();
        std::lock_guard lock(record->mutex);
        // Checked after all the reading is done: the files were opened many times, yet the volume
        // heard of none.
        EXPECT_EQ(record->opens, 0u);
    }
    EXPECT_EQ(heldAfterTheKernelForgets(volume, 0), (HeldItems{0, 0}));

    auto volumeObject = volume.fileSystem()->volume();
    EXPECT_EQ(volume.unmountAndWait(), kHostExitOK);
    EXPECT_EQ(volumeObject->liveItemCount(), 0u);
    EXPECT_EQ(volume.fileSystem()->record()->reclaimsOfUnknownItems, 0u);
}

// Goes to the system call directly because not every C library has a wrapper for it. Failure is -1
// with the reason in errno; flags of 0 make it a plain rename.
int renameWithFlags(const std::string& from, const std::string& to, unsigned flags) {
    return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags));
}

// A volume that offers no extended attributes has none to read, and no
// change of one reaches it, even where the mount is writable.
TEST(FskitHostMount, AVolumeWithoutExtendedAttributesHasNone) {
    SKIP_WITHOUT_FUSE();
    MountedTestVolume volume(MountSetup{.options = {"-o", "rw,testwritable"}});
    ASSERT_TRUE(volume.mounted()) << volume.readyLine();
    const std::string file = volume.mountPoint() + "/hello.txt";
    // Turns a call's result into its error number. The call runs as the argument, so errno is read
    // right after it, before the next row's call can change it.
    const auto failure = [](ssize_t result) { return result == -1 ? errno : 0; };
    char buffer[64];
    const struct {
        const char* what;
        int error;
    } rows[] = {
        {"list", failure(listxattr(file.c_str(), buffer, sizeof buffer))},
        {"get", failure(getxattr(file.c_str(), "user.any", buffer, sizeof buffer))},
        {"set", failure(setxattr(file.c_str(), "user.any", "x", 1, 0))},
        {"remove", failure(removexattr(file.c_str(), "user.any"))},
    };
    for (const auto& row : rows) EXPECT_EQ(row.error, EOPNOTSUPP) << row.what << ": " << strerror(row.error);
    std::string dump;
    EXPECT_NE(runProgram({"getfattr", "--absolute-names", "-d", file}, &dump), 0);
    EXPECT_EQ(dump.find("user."), std::string::npos) << dump;
    // Writes, which make the kernel ask for security attributes, still work.
    std::ofstream(file, std::ios::binary | std::ios::app) << "more";
    EXPECT_EQ(fileText(file), "Hello, Tessarine!\nmore");
}

TEST(FskitHostMount, WritableVolumeCreatesWritesRenamesAndRemoves) {
    SKIP_WITHOUT_FUSE();
    MountedTestVolume volume(MountSetup{.options = {"-o", "rw,testwritable"}});
    ASSERT_TRUE(volume.mounted()) << volume.readyLine();
    const std::string mnt = volume.mountPoint();
    struct statvfs fs {};
    ASSERT_EQ(statvfs(mnt.c_str(), &fs), 0);
    EXPECT_EQ(fs.f_flag & ST_RDONLY, 0u);
    EXPECT_EQ(fs.f_namemax, 255u);
    EXPECT_EQ(fs.f_frsize, 4096u);
    // 2048 blocks of 4096 bytes make a volume of 8 MiB.
    EXPECT_EQ(fs.f_blocks, 2048u);

    ASSERT_EQ(mkdir((mnt + "/dir").c_str(), 0755), 0);
    std::ofstream(mnt + "/dir/a.txt", std::ios::binary) << "hello writable";
    EXPECT_EQ(fileText(mnt + "/dir/a.txt"), "hello writable");
    ASSERT_EQ(truncate((mnt + "/dir/a.txt").c_str(), 5), 0);
    EXPECT_EQ(fileText(mnt + "/dir/a.txt"), "hello");
    {
        int fd = open((mnt + "/dir/a.txt").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Offset 5 is the end of the file just cut to "hello", so this write makes it grow by one
        // byte.
        EXPECT_EQ(pwrite(fd, "!", 1, 5), 1);
        EXPECT_EQ(fsync(fd), 0);
        close(fd);
    }
    EXPECT_EQ(fileText(mnt + "/dir/a.txt"), "hello!");

    ASSERT_EQ(rename((mnt + "/dir/a.txt").c_str(), (mnt + "/dir/b.txt").c_str()), 0);
    EXPECT_NE(access((mnt + "/dir/a.txt").c_str(), F_OK), 0);
    EXPECT_EQ(fileText(mnt + "/dir/b.txt"), "hello!");
    std::ofstream(mnt + "/dir/c.txt") << "c";
    ASSERT_EQ(mkdir((mnt + "/dir2").c_str(), 0755), 0);

    struct Refusal {
        std::string from, to;
        unsigned flags;
        int error;
    };
    // In turn: the target exists and may not be replaced, exchanging is not supported, a file
    // cannot replace a folder, nor a folder a file. A refused rename must leave both names as they
    // were, since the steps below still use b.txt, c.txt and dir2.
    const std::vector<Refusal> refusals = {
        {mnt + "/dir/b.txt", mnt + "/dir/c.txt", RENAME_NOREPLACE, EEXIST},
        {mnt + "/dir/b.txt", mnt + "/dir/c.txt", RENAME_EXCHANGE, EINVAL},
        {mnt + "/dir/b.txt", mnt + "/dir2", 0, EISDIR},
        {mnt + "/dir2", mnt + "/dir/c.txt", 0, ENOTDIR},
    };
    for (const auto& r : refusals) {
        // Cleared so that an error left by an earlier call cannot pass for the expected one.
        errno = 0;
        EXPECT_EQ(renameWithFlags(r.from, r.to, r.flags), -1) << r.from << " -> " << r.to;
        EXPECT_EQ(errno, r.error) << r.from << " -> " << r.to;
    }
    errno = 0;
    // The folder still holds b.txt and c.txt.
    EXPECT_EQ(rmdir((mnt + "/dir").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    errno = 0;
    EXPECT_EQ(unlink((mnt + "/dir2").c_str()), -1);
    EXPECT_EQ(errno, EISDIR);

    // A rename onto an existing file replaces it.
    ASSERT_EQ(rename((mnt + "/dir/b.txt").c_str(), (mnt + "/dir/c.txt").c_str()), 0);
    EXPECT_EQ(fileText(mnt + "/dir/c.txt"), "hello!");
    // The file goes before its folder, which can be removed only when empty.
    EXPECT_EQ(unlink((mnt + "/dir/c.txt").c_str()), 0);
    EXPECT_EQ(rmdir((mnt + "/dir2").c_str()), 0);
    EXPECT_EQ(rmdir((mnt + "/dir").c_str()), 0);
    EXPECT_NE(access((mnt + "/dir").c_str(), F_OK), 0);

    // closeItem hears the modes that stay open.
    const auto& record = *volume.fileSystem()->record();
    auto closes = [&] {
        std::lock_guard lock(record.mutex);
        return record.closes;
    };
    // The kernel tells the host about a close after close() has returned, so the count is polled,
    // for up to half a minute.
    auto waitForCloses = [&](unsigned long count) {
        for (int i = 0; i < 3000 && closes() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return closes() >= count;
    };
    unsigned long closesBefore = closes();
    int reader = open((mnt + "/hello.txt").c_str(), O_RDONLY | O_CLOEXEC);
    int writer = open((mnt + "/hello.txt").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_GE(writer, 0);
    close(writer);
    // Waits for the first close before the second is made, so that the record lists them in this
    // order.
    ASSERT_TRUE(waitForCloses(closesBefore + 1));
    close(reader);
    ASSERT_TRUE(waitForCloses(closesBefore + 2));
    {
        std::lock_guard lock(record.mutex);
        // The last two entries belong to the two closes above: after the writer's, reading stays
        // open; after the reader's, nothing does. Earlier entries come from the steps before,
        // hence the count from the end.
        auto kept = record.keptModesAtClose;
        ASSERT_GE(kept.size(), 2u);
        EXPECT_EQ(kept[kept.size() - 2], kOpenModeRead);
        EXPECT_EQ(kept.back(), 0u);
    }

    auto volumeObject = volume.fileSystem()->volume();
    EXPECT_EQ(volume.unmountAndWait(), kHostExitOK);
    EXPECT_EQ(volumeObject->liveItemCount(), 0u);
    EXPECT_EQ(record.reclaimsOfUnknownItems, 0u);
    EXPECT_EQ(record.opens, record.closes);
    auto events = record.snapshot();
    // Checks that the volume was asked to synchronize at least once; neither the place nor the
    // number of such events is fixed here.
    EXPECT_NE(std::find(events.begin(), events.end(), "synchronize"), events.end());
}

}  // namespace
}  // namespace tessarine::fskit::testing
