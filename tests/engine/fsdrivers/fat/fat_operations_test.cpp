/*
 * Runs the f_ calls of the FAT driver against real images made by mkfs and mtools, and judges the
 * outcome twice: by the driver's own results and by outside tools. The FAT16 cases share a fixture
 * that builds the image, fills it and mounts it, while the exFAT and FAT32 cases build their own.
 * Where a case ends with fsck, the drive is unmounted first, by resetting the fixture's pointer or
 * by closing a scope, so that the check sees the finished image.
 */
#include <gtest/gtest.h>

#include "engine/fsdrivers/fat/fat_chain.h"
#include "engine/fsdrivers/fat/fat_file.h"
#include "engine/fsdrivers/fat/fat_open_table.h"
#include "tests/engine/fsdrivers/fat/fat_images.h"
#include "tests/support/regex_text.h"

namespace fattest {
namespace {

// The result ends with a zero unit, so data() can be passed straight to a driver call; the
// temporary lives until that full expression ends.
std::vector<uint16_t> wide(const std::string& path) { return utf16(path); }

// Both temporaries live until f_rename has returned, so the two pointers stay valid for the whole
// call.
FATRESULT renamePath(const std::string& from, const std::string& to) {
    return f_rename(wide(from).data(), wide(to).data());
}

// Returns the free clusters as the driver counts them. A failed query is reported with EXPECT
// because ASSERT needs a function that returns void.
uint32_t freeCount(MountedDrive& drive) {
    uint32_t count = 0;
    FATFS* fs = nullptr;
    EXPECT_EQ(f_freespace(drive.prefix(), &count, &fs), FAT_OK);
    return count;
}

// With -n fsck changes nothing on the image, so damage is reported and not repaired. Call it after
// the drive is unmounted; the tool's text is printed when the exit status is not 0.
void expectFsckClean(const std::string& image, bool exfat = false) {
    int status = 0;
    std::string output = run((exfat ? "fsck.exfat -n " : "fsck.fat -n ") + image, &status);
    EXPECT_EQ(status, 0) << output;
}

// A FAT16 image with a few files copied in by mtools.
class FatOperations : public ::testing::Test {
protected:
    void SetUp() override {
        image = dir.file("ops.img");
        // One sector per cluster makes a cluster 512 bytes, which the free-space sums in the tests
        // rely on.
        mustRun("truncate -s 8M " + image + " && mkfs.fat -F 16 -s 1 " + image);
        std::string payload = dir.file("payload");
        // 1 MiB of a non-zero byte takes 2048 clusters, and the pattern would show up if freed
        // clusters were later exposed as file content.
        writeFile(payload, std::vector<uint8_t>(1 << 20, 0xAA));
        // MTOOLSRC=/dev/null keeps a user's mtools settings from changing how the image is
        // handled.
        mustRun("MTOOLSRC=/dev/null mcopy -i " + image + " " + payload + " ::/big.bin");
        writeFile(payload, {'s', 'h', 'a', 'r', 'e', 'd'});
        mustRun("MTOOLSRC=/dev/null mcopy -i " + image + " " + payload + " ::/shared.txt");
        mustRun("MTOOLSRC=/dev/null mcopy -i " + image + " " + payload + " ::/locked.txt");
        mustRun("MTOOLSRC=/dev/null mattrib -i " + image + " +r ::/locked.txt");
        // The parent is named before its child, since mmd makes the directories in order.
        mustRun("MTOOLSRC=/dev/null mmd -i " + image + " ::/a ::/a/b ::/empty");
        mustRun("MTOOLSRC=/dev/null mcopy -i " + image + " " + payload + " ::/a/b/file.txt");
        auto volume = std::make_unique<ImageVolume>(image);
        // The image is read back on the same machine, so the tests need no fsync, which would slow
        // every small change.
        volume->syncOnFlush = false;
        drive = std::make_unique<MountedDrive>(std::move(volume));
        ASSERT_EQ(drive->result, FAT_OK);
    }

    // Members are destroyed in reverse order, so the drive is unmounted and its image closed
    // before the folder is removed.
    TempDir dir;
    std::string image;
    std::unique_ptr<MountedDrive> drive;
};

TEST_F(FatOperations, SharingRules) {
    FATFILE reader1, reader2, other;
    // Two readers may share a file. The second path differs in case and has a leading backslash,
    // so the sharing check must recognise the same file by more than its spelling.
    ASSERT_EQ(openPath(&reader1, "shared.txt", FAT_READ), FAT_OK);
    ASSERT_EQ(openPath(&reader2, "\\SHARED.TXT", FAT_READ), FAT_OK);
    EXPECT_EQ(openPath(&other, "shared.txt", FAT_READ | FAT_WRITE), FAT_LOCKED);
    // A refused open must leave the object unattached, with no volume to close.
    EXPECT_EQ(other.volume, nullptr);
    EXPECT_EQ(f_remove(wide("shared.txt").data()), FAT_LOCKED);
    EXPECT_EQ(renamePath("shared.txt", "moved.txt"), FAT_LOCKED);
    EXPECT_EQ(f_close(&reader1), FAT_OK);
    EXPECT_EQ(f_close(&reader2), FAT_OK);
    // The first close detached the object, so a second one is refused and cannot release another
    // opener's entry.
    EXPECT_EQ(f_close(&reader2), FAT_INVALID_OBJECT);

    FATFILE writer;
    // This open succeeds because both readers are closed; a writer then shuts out even a plain
    // reader.
    ASSERT_EQ(openPath(&writer, "shared.txt", FAT_WRITE), FAT_OK);
    EXPECT_EQ(openPath(&other, "shared.txt", FAT_READ), FAT_LOCKED);
    uint32_t done = 0;
    char byte = 0;
    EXPECT_EQ(f_read(&writer, &byte, 1, &done), FAT_DENIED);  // not opened for reading
    EXPECT_EQ(f_close(&writer), FAT_OK);

    EXPECT_EQ(openPath(&other, "shared.txt", FAT_WRITE | FAT_CREATE_NEW), FAT_EXISTS);
    EXPECT_EQ(openPath(&other, "locked.txt", FAT_WRITE), FAT_DENIED);
    // The kind of failure matters: a directory opened as a file gives FAT_NO_FILE, while a missing
    // folder on the way to the name gives FAT_NO_PATH.
    EXPECT_EQ(openPath(&other, "a", FAT_READ), FAT_NO_FILE);
    EXPECT_EQ(openPath(&other, "", FAT_READ), FAT_INVALID_NAME);
    EXPECT_EQ(openPath(&other, "missing/x", FAT_READ), FAT_NO_PATH);
    EXPECT_EQ(f_remove(wide("locked.txt").data()), FAT_DENIED);
    EXPECT_EQ(f_remove(wide("a").data()), FAT_DENIED);  // not empty
    EXPECT_EQ(f_remove(wide("empty").data()), FAT_OK);
}

TEST_F(FatOperations, CreateAlwaysEmptiesTheFileAndFreesItsChain) {
    uint32_t before = freeCount(*drive);
    FATFILE file;
    ASSERT_EQ(openPath(&file, "big.bin", FAT_READ), FAT_OK);
    // Kept to show further down that the freed chain is used again from its start.
    uint32_t oldFirst = file.firstCluster;
    ASSERT_EQ(f_close(&file), FAT_OK);
    ASSERT_EQ(openPath(&file, "big.bin", FAT_WRITE | FAT_CREATE_ALWAYS), FAT_OK);
    EXPECT_EQ(file.size, 0u);
    ASSERT_EQ(f_close(&file), FAT_OK);
    // 1 MiB over 512-byte clusters is 2048, so that many clusters must return. The emptied file
    // keeps its directory entry but no cluster.
    EXPECT_EQ(freeCount(*drive), before + (1u << 20) / 512);
    // The FAT16 root directory lies in a fixed area, so the new entry takes no cluster and the
    // write below makes the first allocation.
    ASSERT_EQ(openPath(&file, "next.bin", FAT_WRITE | FAT_CREATE_NEW), FAT_OK);
    uint32_t done = 0;
    ASSERT_EQ(f_write(&file, "x", 1, &done), FAT_OK);
    EXPECT_EQ(file.firstCluster, oldFirst);  // the next allocation starts where the old chain began
    ASSERT_EQ(f_close(&file), FAT_OK);
    drive.reset();
    expectFsckClean(image);
}

TEST_F(FatOperations, WriteOnAFullVolumeIsShort) {
    uint32_t free = freeCount(*drive);
    // Three clusters more than the volume has free, so the write has to run out of space.
    std::vector<uint8_t> data((free + 3) * 512u, 0x5C);
    FATFILE file;
    ASSERT_EQ(openPath(&file, "fill.bin", FAT_WRITE | FAT_CREATE_NEW), FAT_OK);
    uint32_t done = 0;
    // A full volume is no error for f_write: it returns FAT_OK and the caller must compare done
    // with the requested size to notice the short write.
    EXPECT_EQ(f_write(&file, data.data(), static_cast<uint32_t>(data.size()), &done), FAT_OK);
    EXPECT_EQ(done, free * 512u);
    EXPECT_EQ(f_close(&file), FAT_OK);
    // A new directory needs a cluster of its own, and none is left.
    EXPECT_EQ(call(f_makedir, "no room"), FAT_DENIED);
    drive.reset();
    expectFsckClean(image);
}

// Extending by a seek never shows what deleted files left in the clusters.
TEST_F(FatOperations, SeekPastTheEndGrowsWithZerosOrStopsAtTheEnd) {
    ASSERT_EQ(f_remove(wide("big.bin").data()), FAT_OK);  // its clusters still hold 0xAA
    FATFILE file;
    ASSERT_EQ(openPath(&file, "grown.bin", FAT_WRITE | FAT_READ | FAT_CREATE_NEW), FAT_OK);
    uint32_t done = 0;
    ASSERT_EQ(f_write(&file, "0123456789", 10, &done), FAT_OK);
    // Growing from 10 to 6000 bytes extends the chain from 1 cluster to 12, through clusters that
    // may still hold 0xAA.
    ASSERT_EQ(f_seek(&file, 6000), FAT_OK);
    EXPECT_EQ(file.size, 6000u);
    ASSERT_EQ(f_seek(&file, 3), FAT_OK);
    // Cuts the file to 3 bytes. The digits 3 to 9 may stay on disk behind the new end, in the
    // cluster the file keeps.
    ASSERT_EQ(f_truncate(&file), FAT_OK);
    // Growing again must clear those leftover digits too: 3 kept bytes plus 4997 zeros make 5000.
    ASSERT_EQ(f_seek(&file, 5000), FAT_OK);
    ASSERT_EQ(f_close(&file), FAT_OK);
    std::string expected = "012" + std::string(4997, '\0');
    EXPECT_TRUE(run("MTOOLSRC=/dev/null mtype -i " + image + " ::/grown.bin") == expected);

    ASSERT_EQ(openPath(&file, "grown.bin", FAT_READ), FAT_OK);
    // Without write access a seek cannot grow the file, so it stops at the size, 5000, and still
    // succeeds.
    ASSERT_EQ(f_seek(&file, 9000), FAT_OK);
    EXPECT_EQ(file.position, 5000u);
    ASSERT_EQ(f_close(&file), FAT_OK);
    drive.reset();
    expectFsckClean(image);
}

TEST_F(FatOperations, DirectoryListingAndTheOpenLimit) {
    FATDIR directory;
    FATFILEINFO info;
    ASSERT_EQ(f_opendir(&directory, wide("empty").data()), FAT_OK);
    EXPECT_EQ(f_readdir(&directory, &info), FAT_OK);
    // The end of a listing is FAT_OK with an empty name, not an error code, so loops must test the
    // name.
    EXPECT_EQ(info.longName[0], 0);
    EXPECT_EQ(f_closedir(&directory), FAT_OK);
    EXPECT_EQ(f_opendir(&directory, wide("shared.txt").data()), FAT_NO_PATH);
    EXPECT_EQ(f_opendir(&directory, wide("missing").data()), FAT_NO_PATH);

    ASSERT_EQ(f_opendir(&directory, wide("a/b").data()), FAT_OK);
    ASSERT_EQ(f_readdir(&directory, &info), FAT_OK);
    EXPECT_EQ(utf8(info.longName), "file.txt");
    ASSERT_EQ(f_readdir(&directory, &info), FAT_OK);
    EXPECT_EQ(info.longName[0], 0);
    ASSERT_EQ(f_readdir(&directory, nullptr), FAT_OK);  // rewinds
    ASSERT_EQ(f_readdir(&directory, &info), FAT_OK);
    EXPECT_EQ(utf8(info.longName), "file.txt");
    EXPECT_EQ(f_remove(wide("a/b/file.txt").data()), FAT_OK);
    // The directory is empty by now, so the refusal comes from the open listing; an open directory
    // counts as in use.
    EXPECT_EQ(f_remove(wide("a/b").data()), FAT_LOCKED);  // being listed
    EXPECT_EQ(f_closedir(&directory), FAT_OK);

    // The open-object table holds 100 entries.
    std::vector<FATDIR> open(kFatOpenTableSize + 1);
    for (unsigned i = 0; i <= kFatOpenTableSize; ++i) ASSERT_EQ(call(f_makedir, "a/d" + std::to_string(i)), FAT_OK);
    // Fills the table with directories 0 to 99, which leaves directory 100 without an entry. Files
    // and directories share these entries, so a file open fails as well.
    for (unsigned i = 0; i < kFatOpenTableSize; ++i)
        ASSERT_EQ(f_opendir(&open[i], wide("a/d" + std::to_string(i)).data()), FAT_OK);
    EXPECT_EQ(f_opendir(&open[100], wide("a/d100").data()), FAT_TOO_MANY_OPEN);
    FATFILE file;
    EXPECT_EQ(openPath(&file, "shared.txt", FAT_READ), FAT_TOO_MANY_OPEN);
    // One close frees one entry, and the open that has just failed now succeeds.
    ASSERT_EQ(f_closedir(&open[0]), FAT_OK);
    EXPECT_EQ(f_opendir(&open[100], wide("a/d100").data()), FAT_OK);
    // Starts at 1 because directory 0 is closed already.
    for (unsigned i = 1; i <= kFatOpenTableSize; ++i) EXPECT_EQ(f_closedir(&open[i]), FAT_OK);
}

TEST_F(FatOperations, RenamesAttributesAndTimes) {
    // The new name matches the file's own entry, which must not be taken for an existing target.
    EXPECT_EQ(renamePath("shared.txt", "SHARED.TXT"), FAT_OK);  // a change of case only
    EXPECT_EQ(renamePath("SHARED.TXT", "a/Moved Here.txt"), FAT_OK);
    EXPECT_EQ(renamePath("a/moved here.txt", "locked.txt"), FAT_EXISTS);
    EXPECT_EQ(renamePath("a", "a/b/inside"), FAT_DENIED);  // never into itself or below
    EXPECT_EQ(renamePath("a", "a/inside"), FAT_DENIED);
    EXPECT_EQ(renamePath("a/b", "0:b moved"), FAT_OK);  // a directory to another parent
    EXPECT_EQ(renamePath("", "x"), FAT_INVALID_NAME);
    // The third argument is the mask of bits to change. Read-only is in the mask but not in the
    // value, so it is cleared, and hidden is set. The directory bit must have no effect, and
    // archive lies outside the mask, so hidden and archive remain.
    EXPECT_EQ(f_setattr(wide("locked.txt").data(), AM_HIDDEN, AM_READONLY | AM_HIDDEN | AM_DIRECTORY), FAT_OK);
    FATFILEINFO info;
    ASSERT_EQ(f_stat(wide("locked.txt").data(), &info), FAT_OK);
    EXPECT_EQ(info.attributes, AM_HIDDEN | AM_ARCHIVE);
    // FAT packs a date as years since 1980, month and day, so 20, 1, 1 is 2000-01-01. The hour
    // starts at bit 11 of the time, so 12 << 11 is 12:00.
    info.fileDate = (20 << 9) | (1 << 5) | 1;
    info.fileTime = 12 << 11;
    ASSERT_EQ(f_settime(wide("locked.txt").data(), &info), FAT_OK);
    FATFILE file;
    ASSERT_EQ(openPath(&file, "a/Moved Here.txt", FAT_WRITE | FAT_OPEN_APPEND), FAT_OK);
    // Append mode starts at the end, after the 6 bytes of "shared".
    EXPECT_EQ(file.position, 6u);
    uint32_t done = 0;
    ASSERT_EQ(f_write(&file, "!", 1, &done), FAT_OK);
    ASSERT_EQ(f_close(&file), FAT_OK);
    drive.reset();
    expectFsckClean(image);
    EXPECT_EQ(run("MTOOLSRC=/dev/null mtype -i " + image + " '::/a/Moved Here.txt'"), "shared!");
    // The -a option is needed because locked.txt is hidden by now.
    std::string listing = run("MTOOLSRC=/dev/null mdir -a -i " + image + " ::/");
    EXPECT_TRUE(tessarine::test::regexSearch(listing, "locked +txt +6 +2000-01-01 +12:00")) << listing;
    // The file inside must have come along with the moved directory.
    EXPECT_NE(run("MTOOLSRC=/dev/null mdir -i " + image + " '::/b moved'").find("file"), std::string::npos);

    // A modified file's last-access date is its modification date.
    MountedDrive again(image);
    // Declared after the drive, so it gives the lock back before the drive is unmounted.
    VolumeSession session(again);
    FATDIR directory;
    directory.volume = session.fs;
    ASSERT_EQ(fatFollowPath(&directory, wide("a/Moved Here.txt").data()), FAT_OK);
    // In a FAT directory entry, offset 18 holds the last-access date and offset 24 the date of the
    // last write.
    EXPECT_EQ(ld16(directory.entry + 18), ld16(directory.entry + 24));
}

TEST(FatOperationsExfat, MutationsPassFsck) {
    TempDir dir;
    std::string image = dir.file("ex.img");
    mustRun("truncate -s 8M " + image + " && mkfs.exfat " + image);
    {
        // The inner scope ends the mount before fsck reads the image.
        MountedDrive drive(image);
        ASSERT_EQ(drive.result, FAT_OK);
        for (const char* path : {"d", "d/e", "other"}) ASSERT_EQ(call(f_makedir, path), FAT_OK);
        FATFILE file;
        ASSERT_EQ(openPath(&file, "d/e/File.txt", FAT_WRITE | FAT_CREATE_NEW), FAT_OK);
        uint32_t done = 0;
        ASSERT_EQ(f_write(&file, "content", 7, &done), FAT_OK);
        ASSERT_EQ(f_close(&file), FAT_OK);
        // The name differs in case, so FAT_EXISTS shows that the lookup ignores case on exFAT too.
        EXPECT_EQ(openPath(&file, "D/E/FILE.TXT", FAT_READ | FAT_CREATE_NEW), FAT_EXISTS);
        EXPECT_EQ(renamePath("d/e/file.txt", "other/Renamed.txt"), FAT_OK);
        EXPECT_EQ(renamePath("d", "d/e/x"), FAT_DENIED);
        EXPECT_EQ(renamePath("d/e", "other/e"), FAT_OK);
        // Works because its one child, e, has just moved to the other folder, which in turn can no
        // longer be removed.
        EXPECT_EQ(f_remove(wide("d").data()), FAT_OK);
        EXPECT_EQ(f_remove(wide("other").data()), FAT_DENIED);
        EXPECT_EQ(f_setattr(wide("other/renamed.txt").data(), AM_READONLY, AM_READONLY), FAT_OK);
        EXPECT_EQ(openPath(&file, "other/renamed.txt", FAT_WRITE), FAT_DENIED);
        FATFILEINFO info;
        ASSERT_EQ(f_stat(wide("other/renamed.txt").data(), &info), FAT_OK);
        // The lookup used lower case, but the name comes back as it was stored by the rename.
        EXPECT_EQ(utf8(info.longName), "Renamed.txt");
        EXPECT_EQ(info.fileSize, 7u);
        EXPECT_EQ(info.attributes, AM_READONLY | AM_ARCHIVE);
    }
    expectFsckClean(image, true);
}

}  // namespace
}  // namespace fattest

namespace fattest {
namespace {

// exFAT: a write past the valid length first turns the gap into zeros.
TEST(FatOperationsExfat, WritePastTheValidLengthZeroesTheGap) {
    TempDir dir;
    std::string image = dir.file("gap.img");
    mustRun("truncate -s 8M " + image + " && mkfs.exfat " + image);
    {
        // Leave old data in the clusters the file will get.
        MountedDrive drive(image);
        FATFILE file;
        ASSERT_EQ(openPath(&file, "old", FAT_WRITE | FAT_CREATE_NEW), FAT_OK);
        // Longer than the 200004 bytes written later, so the reused clusters can hold old data
        // over the whole gap.
        std::string junk(300000, '\x5A');
        uint32_t done = 0;
        ASSERT_EQ(f_write(&file, junk.data(), static_cast<uint32_t>(junk.size()), &done), FAT_OK);
        ASSERT_EQ(f_close(&file), FAT_OK);
        ASSERT_EQ(f_remove(wide("old").data()), FAT_OK);
        ASSERT_EQ(openPath(&file, "gap", FAT_WRITE | FAT_READ | FAT_CREATE_NEW), FAT_OK);
        ASSERT_EQ(f_write(&file, "head", 4, &done), FAT_OK);
        ASSERT_EQ(f_seek(&file, 200000), FAT_OK);
        // The seek moves past the end but leaves the valid length at 4; the zeros are due when
        // data is written behind the gap.
        EXPECT_EQ(file.validLength, 4u);
        ASSERT_EQ(f_write(&file, "tail", 4, &done), FAT_OK);
        EXPECT_EQ(file.validLength, 200004u);
        ASSERT_EQ(f_seek(&file, 0), FAT_OK);
        std::string back(200004, '?');
        ASSERT_EQ(f_read(&file, back.data(), static_cast<uint32_t>(back.size()), &done), FAT_OK);
        // 4 bytes of head, 199996 zeros and 4 bytes of tail make 200004; a 0x5A here would be old
        // data showing through.
        EXPECT_TRUE(back == "head" + std::string(199996, '\0') + "tail");
        ASSERT_EQ(f_close(&file), FAT_OK);
    }
    expectFsckClean(image, true);
}

// A FAT file ends at 4 GiB - 1: a write just below the limit is cut.
TEST(FatOperationsFat32, WriteStopsAtTheFileSizeLimit) {
    TempDir dir;
    std::string image = dir.file("limit.img");
    // With 512-byte clusters, 40 MiB gives about 80,000 of them, enough for FAT32, which needs at
    // least 65,525.
    mustRun("truncate -s 40M " + image + " && mkfs.fat -F 32 -s 1 " + image);
    MountedDrive drive(image);
    FATFILE file;
    ASSERT_EQ(openPath(&file, "limit", FAT_WRITE | FAT_CREATE_NEW), FAT_OK);
    uint32_t done = 0;
    // Gives the file a cluster, so the write near the limit has a sector to go to.
    ASSERT_EQ(f_write(&file, "x", 1, &done), FAT_OK);
    // Pretend the file already reaches 0xFFFFFFF0 (inside its one cluster's sector).
    file.position = file.size = 0xFFFFFFF0;
    char data[32] = {};
    // From 0xFFFFFFF0 to the limit 0xFFFFFFFF there is room for 15 of the 32 bytes. They start at
    // offset 496 of a sector and end at 510, so no further cluster is needed.
    ASSERT_EQ(f_write(&file, data, sizeof data, &done), FAT_OK);
    EXPECT_EQ(done, 15u);
    EXPECT_EQ(file.position, 0xFFFFFFFFu);
    // A target beyond 32 bits must be held at the limit and not cut to its low half.
    EXPECT_EQ(f_seek(&file, 0x1FFFFFFFFULL), FAT_OK);
    EXPECT_EQ(file.position, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace fattest
