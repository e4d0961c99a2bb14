/*
 * Checks how open or mapped files are traced back to a storage by device and inode number. The
 * first test feeds single lines in the format of /proc/PID/maps through the parser and then the
 * match, so it needs no real file. The second makes the test process itself the holder, first by
 * descriptor and then by mapping, and expects the scan to notice both.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>

#include "guard/runtime/holder_scan.h"
#include "tests/support/interface_support.h"

namespace tessarine {
namespace {

TEST(StorageGuardHolderScan, MapsLinesCountOnlyOnTheNodesDevice) {
    // Maps lines print a device as hexadecimal major:minor, so this node's device reads 08:02 and
    // the superblock device below reads 00:2d. A line may match through either one, but its inode
    // must be 173521 as well.
    const StorageGuardNodeID node{makedev(8, 2), 173521, 0, 0};
    const uint64_t superblock = makedev(0, 0x2d);
    struct Row {
        const char* line;
        bool parsed;
        bool mayMap;
    };
    const Row rows[] = {
        {"00400000-00452000 r-xp 00000000 08:02 173521 /usr/bin/x", true, true},
        {"00400000-00452000 r--s 00000000 00:2d 173521 /srv/x.tvc", true, true},
        // A FUSE file of the attacker's carrying the victim's inode number.
        {"7f00-7f10 r--s 00000000 00:3a 173521 /home/mallory/fuse/x", true, false},
        {"00400000-00452000 r-xp 00000000 08:02 173522 /usr/bin/x", true, false},
        {"7ffd-7ffe rw-p 00000000 00:00 0 [stack]", true, false},
        {"00400000-00452000 r-xp 00000000 0802 173521", false, false},
        {"00400000-00452000 r-xp 00000000 08:02", false, false},
        {"", false, false},
    };
    for (const Row& row : rows) {
        const auto line = parseProcessMapsLine(row.line);
        EXPECT_EQ(line.has_value(), row.parsed) << row.line;
        EXPECT_EQ(line && mapsLineMayMap(*line, node, superblock), row.mayMap) << row.line;
    }
    // Major 0x103 is 259 and minor 0x1a2 is 418, both beyond eight bits, so a parser that took two
    // digits a side would fail here.
    const auto wide = parseProcessMapsLine("1000-2000 r--s 00000000 103:1a2 42 /x");
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->device, makedev(0x103, 0x1a2));
    EXPECT_EQ(wide->range, "1000-2000");
}

TEST(StorageGuardHolderScan, FindsOpenAndMappedFilesButNotPathDescriptors) {
    testing::TemporaryFolder folder;
    std::ofstream(folder.file("x.tvc")) << "storage";
    struct stat status {};
    ASSERT_EQ(::stat(folder.file("x.tvc").c_str(), &status), 0);
    const StorageGuardNodeID node{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino), 0, 0};
    const int path = ::open(folder.file("x.tvc").c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(path, 0);
    const auto mountID = mountIDOf(path);
    EXPECT_TRUE(fileHoldersAbsent(node, mountID)) << "an O_PATH descriptor reaches no contents";

    const int open = ::open(folder.file("x.tvc").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(open, 0);
    EXPECT_FALSE(fileHoldersAbsent(node, mountID));
    // The mapping keeps its own reference to the file, so closing the descriptor still leaves a
    // holder until munmap.
    void* mapped = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, open, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    ::close(open);
    EXPECT_FALSE(fileHoldersAbsent(node, mountID)) << "mapped after its descriptor closed";
    ::munmap(mapped, 4096);
    EXPECT_TRUE(fileHoldersAbsent(node, mountID));
    ::close(path);
}

}  // namespace
}  // namespace tessarine
