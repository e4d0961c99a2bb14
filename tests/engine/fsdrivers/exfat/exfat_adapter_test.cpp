/*
 * Checks the FAT/exFAT adapter against independent tools: images are made with mkfs and mtools,
 * mounted through Mounted, and the results compared with what mtools and fsck.fat say about the
 * same image. Tests that change an image through the adapter also read it back, either with those
 * tools or through a new search or mount. Each test works on an image in its own temporary folder,
 * while mounts take a slot from the shared drive table. Files and searches have to be closed
 * before the file system is unmounted, and a writable mount has to end before something else reads
 * the image.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <ctime>
#include <sstream>

#include "engine/contracts/drive_table.h"
#include "engine/fsdrivers/exfat/exfat_directory_object.h"
#include "engine/fsdrivers/exfat/fat_time.h"
#include "engine/fsdrivers/exfat/iexfatfs.h"
#include "engine/fsdrivers/fat/fat_disk.h"
#include "tests/engine/fsdrivers/exfat/adapter_support.h"
#include "tests/support/scoped_time_zone.h"

namespace fattest {
namespace {

// Gives each test a fresh 8 MiB FAT16 image with one sector per cluster, filled by mtools and not
// by the adapter, so reading is tested without relying on the adapter's own writes.
class ExfatAdapter : public ::testing::Test {
protected:
    void SetUp() override {
        image = dir.file("filled.img");
        mustRun("truncate -s 8M " + image + " && mkfs.fat -F 16 -s 1 " + image);
        std::string payload = dir.file("payload");
        // Both folders are made first because mcopy below puts files into them.
        mustRun("MTOOLSRC=/dev/null mmd -i " + image + " ::/Docs ::/Docs/Inner");
        const char* names[] = {"a+b.txt",
                               "readme.txt",
                               "Mixed Case Name.Text",
                               "trail...",
                               "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt",
                               "Docs/Inner/deep.bin",
                               "Docs/x"};
        // Sizes run 10, 710, 1410 up to 4210, and the fill letter follows from the size: 10 gives
        // 'k', 710 gives 'i'. No two files share a size or a letter, so reading the wrong file
        // shows up.
        unsigned size = 10;
        for (const char* name : names) {
            writeFile(payload, std::vector<uint8_t>(size, static_cast<uint8_t>('a' + size % 26)));
            mustRun("MTOOLSRC=/dev/null mcopy -i " + image + " " + payload + " '::/" + name + "'");
            size += 700;
        }
        // Hidden and system attributes on one file let the tests show that searches do not filter
        // such entries.
        mustRun("MTOOLSRC=/dev/null mattrib -i " + image + " +h +s ::/readme.txt");
    }
    TempDir dir;
    std::string image;
};

TEST_F(ExfatAdapter, SearchesListWhatMdirListsAndFilesReadWhatMtypeReads) {
    Mounted mounted(image);
    iExFATFS& fs = mounted.fs;
    ASSERT_EQ(mounted.result, 0);
    EXPECT_EQ(fs.getFileSystemType(), kFileSystemFAT16);
    EXPECT_EQ(fatdisk_status(fs.driveIndex), 0);
    // The root as an empty string, a leading backslash and forward slashes inside a path must all
    // be understood.
    for (const char* directory : {"", "\\Docs", "Docs/Inner"}) {
        std::vector<Entry> listed = listEntries(fs, directory);
        // mdir needs a path that starts with one slash, so a leading backslash is skipped before
        // the slash is added. The vectors are compared in order, so the adapter must also list
        // entries in the order mdir does.
        std::vector<Entry> oracle =
            mdirEntries(image, std::string("/") + (*directory == '\\' ? directory + 1 : directory));
        EXPECT_EQ(listed, oracle) << directory;
        // Every listed file reads back what mtype returns.
        iDirectoryObject* search = fs.findOpenTracked(directory, "*");
        // listEntries closed its own search, so the files are opened from a second one.
        ASSERT_NE(search, nullptr);
        while (fs.findNextFile(search)) {
            if (search->isDirectory()) continue;
            iFileObject* file = fs.openFoundFileTracked(search, kOpenRead);
            std::string name = search->getFileName();
            if (name.back() == '.') {
                // Paths lose trailing dots, as on other systems: such a name lists but does not open.
                EXPECT_EQ(file, nullptr);
                EXPECT_EQ(fs.lastError, FAT_NO_FILE);
                continue;
            }
            ASSERT_NE(file, nullptr) << search->getFileName();
            std::string path = std::string(search->getCurrentPath()) + "/" + search->getFileName();
            // mtype takes forward slashes, while the path reported by the search may hold
            // backslashes.
            std::replace(path.begin(), path.end(), '\\', '/');
            EXPECT_TRUE(readAll(file) == run("MTOOLSRC=/dev/null mtype -i " + image + " '::" + path + "'")) << path;
            fs.closeFileTracked(file);
        }
        fs.findCloseTracked(search);
    }
    // Patterns, hidden entries, and the failures kept in lastError.
    iDirectoryObject* search = fs.findOpenTracked("", "*.txt");
    ASSERT_NE(search, nullptr);
    std::vector<std::string> names;
    while (fs.findNextFile(search)) names.push_back(search->getFileName());
    fs.findCloseTracked(search);
    // The hidden readme.txt is found, and "Mixed Case Name.Text" is not, because the pattern must
    // match the whole extension.
    EXPECT_EQ(names, (std::vector<std::string>{"a+b.txt", "readme.txt", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt"}));
    EXPECT_EQ(fs.findOpenTracked("missing", "*"), nullptr);
    EXPECT_EQ(fs.lastError, FAT_NO_PATH);
    EXPECT_EQ(fs.openFileTracked("a+b.txt", kOpenWrite | kOpenCreateNew), nullptr);
    EXPECT_EQ(fs.lastError, FAT_EXISTS);
    iFileObject* reader = fs.openFileTracked("/a+b.txt", kOpenRead);
    ASSERT_NE(reader, nullptr);
    // The other slash and the other letter case still lead to the file that reader holds open, so
    // opening it for writing is refused as locked.
    EXPECT_EQ(fs.openFileTracked("\\A+B.TXT", kOpenWrite), nullptr);
    EXPECT_EQ(fs.lastError, FAT_LOCKED);
    // An open file makes the unmount fail and leaves the file system mounted, so the seeks and
    // space queries below still work.
    EXPECT_EQ(fs.unMountFSSave(), kUnmountRefusedOpenObjects);
    EXPECT_EQ(reader->seek(0x100000000LL, kSeekSet), -1);  // FAT files end below 4 GiB
    EXPECT_EQ(reader->seek(-1, kSeekSet), -1);
    EXPECT_EQ(reader->seek(4, kSeekSet), 4);
    // The file has 10 bytes, so two before the end is position 8.
    EXPECT_EQ(reader->seek(-2, kSeekEnd), 8);
    fs.closeFileTracked(reader);

    // Space: free as fsck.fat counts it; used space of the whole volume and of a tree.
    uint64_t freeBytes = 0, totalBytes = 0;
    ASSERT_EQ(fs.getSpace(&freeBytes, &totalBytes), 0);
    FsckFacts facts = fsckFacts(image);
    EXPECT_EQ(freeBytes, (facts.clusters - facts.used) * facts.clusterBytes);
    EXPECT_EQ(totalBytes, facts.clusters * facts.clusterBytes);
    uint64_t used = 0;
    ASSERT_EQ(fs.getUsedSpace(&used, ""), 0);
    // For the whole volume, used space is counted in clusters and complements the free space.
    EXPECT_EQ(used, totalBytes - freeBytes);
    used = 0;
    ASSERT_EQ(fs.getUsedSpace(&used, "Docs"), 0);
    // For a folder, used space is the sum of file sizes, not rounded up to clusters and without
    // the folders themselves: 3510 for deep.bin plus 4210 for x.
    EXPECT_EQ(used, (10u + 700 * 5) + (10u + 700 * 6));
}

TEST(ExfatAdapterShortNames, AnEntryNoCodePageNamesListsAsQuestionMarkAndOpensByItsPlace) {
    TempDir dir;
    const std::string image = dir.file("control.img");
    mustRun("truncate -s 8M " + image + " && mkfs.fat -F 16 -s 1 " + image);
    const std::string payload = dir.file("payload");
    writeFile(payload, std::vector<uint8_t>(1500, 0x5C));
    mustRun("MTOOLSRC=/dev/null mcopy -i " + image + " " + payload + " ::/CTRL.TXT");
    writeFile(payload, std::vector<uint8_t>(20, 0x61));
    mustRun("MTOOLSRC=/dev/null mcopy -i " + image + " " + payload + " ::/AFTER.TXT");
    // A control byte in the short name: no code page gives it a Unicode form.
    const std::string bytes = run("od -An -tx1 -v " + image + " | tr -d ' \\n'");
    // The dump has two hex digits per byte, so half the text position is the offset in the image:
    // position 1024 would be byte 512. The pattern is the 11 name bytes plus the attribute byte
    // 0x20, which tells the directory entry from other text.
    const size_t at = bytes.find("4354524c2020202054585420");  // "CTRL    TXT "
    ASSERT_NE(at, std::string::npos);
    // Overwrites the first letter of the short name with 0x01. This comes before the mount, so the
    // adapter never sees the old name.
    patchFile(image, at / 2, {0x01});
    Mounted mounted(image, false);
    ASSERT_EQ(mounted.result, 0);
    iExFATFS& fs = mounted.fs;
    iDirectoryObject* search = fs.findOpenTracked("", "*");
    ASSERT_NE(search, nullptr);
    std::vector<std::string> names;
    while (fs.findNextFile(search)) {
        names.push_back(search->getFileName());
        // The file is opened from the search's position, since its listed name "?" cannot be used
        // as a path.
        iFileObject* file = fs.openFoundFileTracked(search, kOpenRead);
        ASSERT_NE(file, nullptr) << names.back();
        // The two files differ in length and content, so this proves that "?" opens its own data
        // and not that of its neighbour.
        EXPECT_EQ(readAll(file), names.back() == "?" ? std::string(1500, '\x5C') : std::string(20, 'a'));
        fs.closeFileTracked(file);
    }
    fs.findCloseTracked(search);
    EXPECT_EQ(names, (std::vector<std::string>{"?", "AFTER.TXT"}));
    EXPECT_EQ(fs.openFileTracked("?", kOpenRead), nullptr);  // no path names it
}

TEST_F(ExfatAdapter, WritesThroughTheInterfacePassFsck) {
    {
        // The inner block ends the mount before fsck.fat and mtools read the image, so they see
        // the finished state.
        Mounted mounted(image);
        iExFATFS& fs = mounted.fs;
        ASSERT_EQ(fs.createDirectory("New Folder"), 0);
        iFileObject* file = fs.openFileTracked("New Folder\\made.txt", kOpenWrite | kOpenCreateNew);
        ASSERT_NE(file, nullptr);
        int32_t done = 0;
        ASSERT_EQ(file->write("written here", 12, &done), 0);
        EXPECT_EQ(done, 12);
        // A FAT date packs years since 1980, month and day, and the time packs hours, minutes and
        // half seconds. 30, 6, 15 and 8, 30 give 2010-06-15 08:30.
        uint64_t stamp = ticksFromFatTime((30 << 9) | (6 << 5) | 15, (8 << 11) | (30 << 5));
        file->setLastWriteTime(stamp);
        EXPECT_EQ(fs.closeFileTracked(file), 0);
        // Only attributes: the date and time stay.
        file = fs.openFileTracked("New Folder/made.txt", kOpenRead);
        ASSERT_NE(file, nullptr);
        // The attributes are set through a handle opened only for reading. The search below must
        // find them changed and the write time still equal to stamp.
        file->setAttributes(kFileAttributeReadOnly | kFileAttributeArchive);
        EXPECT_EQ(fs.closeFileTracked(file), 0);
        iDirectoryObject* search = fs.findOpenTracked("New Folder", "made.txt");
        ASSERT_TRUE(search && fs.findNextFile(search));
        EXPECT_EQ(search->getFileAttributes(), kFileAttributeReadOnly | kFileAttributeArchive);
        EXPECT_EQ(search->getLastWriteTime(), stamp);
        fs.findCloseTracked(search);
        EXPECT_EQ(fs.rename("a+b.txt", "New Folder/moved.txt"), 0);
        EXPECT_EQ(fs.deleteFile("Mixed Case Name.Text"), 0);
        EXPECT_EQ(fs.setFileTime("readme.txt", stamp), 0);
        // A folder cannot be moved into its own subtree, which would cut it off from the root.
        EXPECT_EQ(fs.rename("Docs", "Docs/Inner/Docs"), FAT_DENIED);
    }
    int status = 0;
    std::string fsck = run("fsck.fat -n " + image, &status);
    EXPECT_EQ(status, 0) << fsck;
    EXPECT_EQ(run("MTOOLSRC=/dev/null mtype -i " + image + " '::/New Folder/made.txt'"), "written here");
    std::string listing = run("MTOOLSRC=/dev/null mdir -a -i " + image + " ::/");
    // The listing shows the time set by path on readme.txt, with its size still 710. -a is needed
    // because the file is hidden.
    EXPECT_TRUE(tessarine::test::regexSearch(listing, "readme +txt +710 +2010-06-15 +8:30")) << listing;
}

TEST(ExfatAdapterFormat, MakeFsFormatsAndWritesTheBootCode) {
    TempDir dir;
    std::string image = dir.file("blank.img");
    mustRun("truncate -s 100M " + image);
    Mounted mounted(image);
    iExFATFS& fs = mounted.fs;
    EXPECT_EQ(mounted.result, 0);  // no file system yet counts as mounted
    EXPECT_EQ(fs.getFileSystemType(), kFileSystemNone);
    // makeFS stores the current time in the boot sector, so the clock is read before and after to
    // bound it.
    uint64_t before = static_cast<uint64_t>(std::time(nullptr));
    ASSERT_EQ(fs.makeFS(), 0);
    uint64_t after = static_cast<uint64_t>(std::time(nullptr));
    EXPECT_EQ(fs.getFileSystemType(), kFileSystemFAT16);
    std::vector<uint8_t> mbr = readHead(image, 512);
    EXPECT_EQ(mbr[0], 0xFA);
    // The message must lie in the first 436 bytes, because the eight bytes after them hold the
    // time stamp checked below.
    EXPECT_NE(std::string(mbr.begin(), mbr.begin() + 436).find("not bootable"), std::string::npos);
    // The first partition entry starts at byte 446. Its type is at offset 4, where 0x06 means
    // FAT16, and its first sector is at offset 8.
    EXPECT_EQ(mbr[450], 0x06);
    EXPECT_EQ(ld32(&mbr[454]), 63u);
    bool signatureMatches = false;
    // The clock may tick during formatting, so each second in the range is tried. Byte 443 is the
    // low byte of the time, and each byte before it is the low byte of the previous value divided
    // by 8: a time of 1000 would give 232, 125, 15, 1 and then zeros, going down to byte 436.
    for (uint64_t t = before; t <= after; ++t) {
        bool all = true;
        uint64_t v = t;
        for (int i = 443; i >= 436; --i, v /= 8) all = all && mbr[i] == static_cast<uint8_t>(v);
        signatureMatches = signatureMatches || all;
    }
    EXPECT_TRUE(signatureMatches);
    iFileObject* file = fs.openFileTracked("first.txt", kOpenWrite | kOpenAlways);
    ASSERT_NE(file, nullptr);
    fs.closeFileTracked(file);
    EXPECT_EQ(fatdisk_status(4), STA_NODISK);
}

TEST(ExfatAdapterFormat, ReadOnlyVolumeAndFullDriveTable) {
    TempDir dir;
    std::string image = dir.file("ro.img");
    mustRun("truncate -s 8M " + image + " && mkfs.exfat " + image);
    Mounted mounted(image, false);
    ASSERT_EQ(mounted.result, 0);
    EXPECT_EQ(fatdisk_status(mounted.fs.driveIndex), STA_PROTECT);
    EXPECT_EQ(mounted.fs.getFileSystemType(), kFileSystemExFAT);
    EXPECT_EQ(mounted.fs.createDirectory("x"), FAT_WRITE_PROTECTED);
    iExFATFS fifth(mounted.volume.get());
    // The index is set by hand, so the case of no free slot is tested without filling the drive
    // table.
    fifth.driveIndex = kDriveIndexNone;
    EXPECT_EQ(fifth.mountFS(), FAT_INVALID_DRIVE);
}

// Closing a file stamps its access time; on a read-only volume that stamp is
// skipped, and the volume stays readable rather than failing every call.
TEST(ExfatAdapterFormat, ClosingOnAReadOnlyVolumeWritesNothing) {
    struct Case {
        const char* name;
        const char* format;
    };
    for (const Case& c : {Case{"FAT16", "mkfs.fat -F 16 -s 1"}, Case{"exFAT", "mkfs.exfat"}}) {
        TempDir dir;
        std::string image = dir.file("ro.img");
        mustRun("truncate -s 8M " + image + " && " + c.format + " " + image);
        const std::string content = "kept as it was";
        {
            // This mount lives in its own block so that the file is on the image and the mount has
            // ended before the image is mounted read-only.
            Mounted writable(image);
            ASSERT_EQ(writable.result, 0) << c.name;
            iFileObject* file = writable.fs.openFileTracked("note.txt", kOpenWrite | kOpenAlways);
            ASSERT_NE(file, nullptr) << c.name;
            int32_t done = 0;
            ASSERT_EQ(file->write(content.data(), static_cast<uint32_t>(content.size()), &done), 0);
            writable.fs.closeFileTracked(file);
        }
        Mounted mounted(image, false);
        ASSERT_EQ(mounted.result, 0) << c.name;
        // The second round shows that the first close did not leave the volume in a failed state.
        for (int round = 0; round < 2; ++round) {
            iFileObject* file = mounted.fs.openFileTracked("note.txt", kOpenRead);
            ASSERT_NE(file, nullptr) << c.name << " round " << round;
            EXPECT_EQ(readAll(file), content) << c.name;
            // Gives the close a changed access time to deal with, so the zero write count below
            // means something.
            file->setLastAccessTime(133000000000000000ULL);
            mounted.fs.closeFileTracked(file);
        }
        EXPECT_EQ(mounted.volume->writes, 0u) << c.name;
        EXPECT_EQ(listEntries(mounted.fs, ""), (std::vector<Entry>{{"note.txt", content.size(), false}})) << c.name;
        // Skipping applies only to the stamp on close: an explicit change still reports that the
        // volume is write-protected.
        EXPECT_EQ(mounted.fs.createDirectory("x"), FAT_WRITE_PROTECTED) << c.name;
    }
}

// Large positions go through the interface on exFAT.
TEST(ExfatAdapterFormat, SeeksPastFourGibOnExfat) {
    TempDir dir;
    std::string image = dir.file("big.img");
    // truncate makes a sparse image, so 6 GiB takes little real disk space yet leaves room for a
    // file of more than 5 GiB.
    mustRun("truncate -s 6G " + image + " && mkfs.exfat " + image);
    Mounted mounted(image);
    iExFATFS& fs = mounted.fs;
    iFileObject* file = fs.openFileTracked("large", kOpenRead | kOpenWrite | kOpenCreateNew);
    ASSERT_NE(file, nullptr);
    const int64_t far = (5LL << 30) + 7;
    // Seeking past the end of a file open for writing extends it, so the size becomes 5368709127
    // without a write.
    EXPECT_EQ(file->seek(far, kSeekSet), far);
    EXPECT_EQ(file->getSize(nullptr), static_cast<uint64_t>(far));
    // Going back 7 lands on exactly 5 GiB, still before the end of the file. The position does not
    // fit in 32 bits, so a truncated offset would fail here.
    EXPECT_EQ(file->seek(-7, kSeekCurrent), 5LL << 30);
    EXPECT_FALSE(file->isEndOfFile());
    fs.closeFileTracked(file);
    iDirectoryObject* search = fs.findOpenTracked("", "large");
    ASSERT_TRUE(search && fs.findNextFile(search));
    EXPECT_EQ(search->getFileSize(), static_cast<uint64_t>(far));
    fs.findCloseTracked(search);
}

// Ticks and FAT time stamps convert both ways with the local-time rules of the date.
TEST(FatTime, ConversionsAreSymmetricAndClamped) {
    // A fixed zone makes the expected values independent of the machine that runs the test.
    tessarine::testing::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");  // Central European time with summer time
    uint16_t date = (20 << 9) | (1 << 5) | 1, time = 12 << 11;              // 2000-01-01 12:00 local
    uint64_t ticks = ticksFromFatTime(date, time);
    EXPECT_EQ(fatTimeFromTicks(ticks), static_cast<uint32_t>(date) << 16 | time);
    // Ticks are 100 ns long, hence the factor of ten million per second. 12:00 in winter is one
    // hour ahead of UTC, which gives the Unix time 946724400.
    EXPECT_EQ(ticks, (946724400ULL + 0) * 10000000ULL + kFileTimeUnixEpoch);          // 11:00 UTC
    uint16_t summer = (44 << 9) | (7 << 5) | 14, noon = (12 << 11) | (34 << 5) | 28;  // 2024-07-14 12:34:56
    // Seconds are stored halved, so 28 stands for 56 and an even second survives the round trip.
    // Summer time applies in July, so both directions must use the offset of the date itself.
    EXPECT_EQ(fatTimeFromTicks(ticksFromFatTime(summer, noon)), static_cast<uint32_t>(summer) << 16 | noon);
    EXPECT_EQ(fatTimeFromTicks(kFileTimeUnixEpoch), (1u << 21) | (1u << 16));  // 1970: 1980-01-01
    // Dates before 1980 cannot be stored and become 1980-01-01: year 0, month 1 at bit 21 and day
    // 1 at bit 16, as the date fills the upper half.
    EXPECT_EQ(fatTimeFromTicks(1), (1u << 21) | (1u << 16));
    uint64_t year2200 = (7258118400ULL) * 10000000ULL + kFileTimeUnixEpoch;
    // The year field has 7 bits, so 2200, which would need 220, is held at 127, the year 2107.
    EXPECT_EQ(fatTimeFromTicks(year2200) >> 25, 127u);
}

}  // namespace
}  // namespace fattest
