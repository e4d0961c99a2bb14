/*
 * Holds the driver's directory code against outside tools. In one direction mtools fills an image
 * and the driver's listing must agree with mdir; in the other the driver registers names and fsck
 * and mdir judge the result. Whatever the driver writes is synced or its mount is ended before a
 * tool or a second mount reads the image. Two further tests look at the sector ranges a listing
 * asks the disk for ahead of time, which the test volume records.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "engine/fsdrivers/fat/fat_chain.h"
#include "engine/fsdrivers/fat/fat_names.h"
#include "tests/engine/fsdrivers/fat/fat_images.h"
#include "tests/support/regex_text.h"

namespace fattest {
namespace {

// One line of mdir: the short name as shown (with its case) and the long name, if any.
struct MdirEntry {
    // Body and extension joined by a dot, without the padding of mdir's columns.
    std::string shortName;
    std::string longName;
};

std::string trim(const std::string& text) {
    // Only trailing spaces go, so spaces inside a name stay. Text of spaces alone becomes empty,
    // which is how a missing extension is recognised.
    size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

std::vector<MdirEntry> mdir(const std::string& image, const std::string& directory) {
    std::vector<MdirEntry> entries;
    // The -a switch makes mdir show hidden files too; without it the entry hidden by mattrib would
    // be absent and the counts would differ.
    std::istringstream lines(run("MTOOLSRC=/dev/null mdir -a -i " + image + " ::" + directory));
    // The groups are the eight-column body, the three-column extension, the size or <DIR>, and the
    // long name after the time. Headings and totals do not match and are skipped.
    const std::string line = R"(^(.{8}) (.{3}) +(<DIR>|\d+) +\d{4}-\d\d-\d\d +\d+:\d\d(?:  (.*)| ?)$)";
    for (std::string text; std::getline(lines, text);) {
        auto m = tessarine::test::regexMatch(text, line);
        if (!m) continue;
        std::string body = trim(*(*m)[1]), extension = trim(*(*m)[2]);
        // The driver's listing is compared entry for entry and has no dot entries, so mdir's are
        // left out.
        if (body == "." || body == "..") continue;
        entries.push_back({extension.empty() ? body : body + "." + extension, (*m)[4].value_or("")});
    }
    return entries;
}

// Changes ASCII letters only. The bytes of a multi-byte UTF-8 character lie outside that range and
// pass through unchanged.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return text;
}

// The driver's listing must name every entry as mdir does: the long name
// when there is one, else the short name with its case flags applied; the
// short name when it adds something.
void expectSameListing(MountedDrive& drive, const std::string& image, const std::string& directory) {
    std::vector<Listed> listed;
    ASSERT_EQ(listDirectory(drive, directory, &listed), FAT_OK) << directory;
    // The root is an empty path for the driver but "/" for mdir.
    std::vector<MdirEntry> oracle = mdir(image, directory.empty() ? "/" : directory);
    ASSERT_EQ(listed.size(), oracle.size()) << directory;
    // Without this, mdir output that no longer fits the pattern could give two empty lists and a
    // test that compares nothing.
    ASSERT_FALSE(oracle.empty());
    // Entries are paired by position, so both listings must keep the same order.
    for (size_t i = 0; i < listed.size(); ++i) {
        const MdirEntry& m = oracle[i];
        if (!m.longName.empty()) {
            EXPECT_EQ(listed[i].longName, m.longName);
            EXPECT_EQ(listed[i].altName, m.shortName) << m.longName;
        } else {
            EXPECT_EQ(listed[i].longName, m.shortName);
            // For "readme.txt" the second name must be "README.TXT"; for "README3.TXT" it must be
            // empty, as it would only repeat the first.
            EXPECT_EQ(listed[i].altName, m.shortName == upper(m.shortName) ? "" : upper(m.shortName)) << m.shortName;
        }
    }
}

// Mixes names that fit 8.3, names that differ from that only in case, characters a short name may
// not hold, trailing dots, and six names whose short forms would clash. None may contain a single
// quote, because populate puts the path between single quotes for the shell.
const char* const kAwkwardNames[] = {
    "a+b.txt",
    "readme.txt",
    "ReadMe2.txt",
    "README3.TXT",
    "A very long file name with spaces and more than thirteen units.text",
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB.txt",
    "\xE3\x82\xAB\xE3\x82\xBF\xE3\x82\xAB\xE3\x83\x8A.txt",
    "trail...",
    "mixed.Case",
    "abcdefghijk.txt",
    "Ab",
    "x",
    "long name number 1.txt",
    "long name number 2.txt",
    "long name number 3.txt",
    "long name number 4.txt",
    "long name number 5.txt",
    "long name number 6.txt",
    "semi;colon=equal[bracket].dat",
};

void populate(const std::string& image, const std::string& directory) {
    TempDir scratch;
    std::string payload = scratch.file("payload");
    // The root listing later expects a size of 5, so this length matters.
    writeFile(payload, {'h', 'e', 'l', 'l', 'o'});
    for (const char* name : kAwkwardNames)
        mustRun("MTOOLSRC=/dev/null mcopy -i " + image + " " + payload + " '::" + directory + "/" + name + "'");
}

TEST(FatDirectory, ListingsMatchMdirOnEveryFatType) {
    TempDir dir;
    struct Case {
        const char* mkfs;
        const char* size;
    };
    // The FAT type depends on the number of clusters, and FAT32 needs at least 65525. With
    // one-sector clusters 34 MB gives 69632 sectors, enough even after the FATs are taken off; 8
    // MB gives 16384, well within FAT16.
    for (const Case& c : {Case{"-F 12", "2M"}, Case{"-F 16 -s 1", "8M"}, Case{"-F 32 -s 1", "34M"}}) {
        SCOPED_TRACE(c.mkfs);
        std::string image = dir.file("list.img");
        // The file name is used again for each type, and truncate alone would keep the old
        // contents.
        std::filesystem::remove(image);
        mustRun(std::string("truncate -s ") + c.size + " " + image + " && mkfs.fat " + c.mkfs + " " + image);
        mustRun("MTOOLSRC=/dev/null mmd -i " + image + " ::/Sub ::/Sub/deeper");
        populate(image, "");
        populate(image, "/Sub/deeper");
        mustRun("MTOOLSRC=/dev/null mattrib -i " + image + " +h +s ::/x");
        // Mounted only once the tools are done, as the driver is not told of changes made to the
        // image behind its back.
        MountedDrive drive(image);
        ASSERT_EQ(drive.result, FAT_OK);
        expectSameListing(drive, image, "");
        expectSameListing(drive, image, "/Sub/deeper");
        std::vector<Listed> root;
        ASSERT_EQ(listDirectory(drive, "", &root), FAT_OK);
        auto hidden = std::find_if(root.begin(), root.end(), [](const Listed& l) { return l.longName == "x"; });
        ASSERT_NE(hidden, root.end());
        EXPECT_EQ(hidden->attributes & (AM_HIDDEN | AM_SYSTEM), AM_HIDDEN | AM_SYSTEM);
        EXPECT_EQ(hidden->size, 5u);

        // Paths: case-blind long and short names, separators of both kinds, a file as a directory.
        std::vector<Listed> deeper;
        EXPECT_EQ(listDirectory(drive, "SUB\\DEEPER", &deeper), FAT_OK);
        EXPECT_EQ(listDirectory(drive, "/sub//Deeper/", &deeper), FAT_INVALID_NAME);
        // A missing or unsuitable part on the way gives FAT_NO_PATH, while a missing last part
        // gives FAT_NO_FILE.
        EXPECT_EQ(listDirectory(drive, "sub/a+b.txt/x", &deeper), FAT_NO_PATH);
        EXPECT_EQ(listDirectory(drive, "missing/x", &deeper), FAT_NO_PATH);
        EXPECT_EQ(listDirectory(drive, "Sub/missing", &deeper), FAT_NO_FILE);
        EXPECT_EQ(listDirectory(drive, "a+b.txt", &deeper), FAT_NO_PATH);  // a file, not a directory
    }
}

// Registers a name in a directory the way the file operations do, giving
// the entry the archive attribute; returns the register result.
FATRESULT registerName(VolumeSession& session, const std::string& path) {
    FATDIR directory;
    directory.volume = session.fs;
    std::vector<uint16_t> wide = utf16(path);
    FATRESULT result = fatFollowPath(&directory, wide.data());
    // FAT_NO_FILE is the wanted answer: the parent folder was found and the name is free. A name
    // that is found, in whatever case, is reported as FAT_EXISTS.
    if (result != FAT_NO_FILE) return result == FAT_OK ? FAT_EXISTS : result;
    result = fatDirRegister(&directory);
    if (result != FAT_OK) return result;
    if (session.fs->fsType == FS_EXFAT) {
        // On exFAT the new entries are still in entrySetBuffer, so the attribute goes in first and
        // fatStoreEntrySet then stores the set.
        st16(session.fs->entrySetBuffer + 4, AM_ARCHIVE);
        return fatStoreEntrySet(&directory);
    }
    // The volume has one sector window, and directory.entry points into it. Loading the entry's
    // sector first makes sure the attribute lands in the right one.
    if (fatLoadWindow(session.fs, directory.sector) != FAT_OK) return FAT_DISK_ERROR;
    directory.entry[11] = AM_ARCHIVE;
    // Without the mark the changed sector would not be written back.
    session.fs->windowDirty = 1;
    return FAT_OK;
}

TEST(FatDirectory, RegisteredNamesPassFsckAndListInMdir) {
    TempDir dir;
    std::string image = dir.file("reg.img");
    mustRun("truncate -s 8M " + image + " && mkfs.fat -F 16 -s 1 " + image);
    mustRun("MTOOLSRC=/dev/null mmd -i " + image + " ::/sub");
    std::vector<std::string> names = {"readme.txt", "ReadMe.md", "a+b.txt", "x\xC2\xA2y.txt", "trail...."};
    for (int i = 1; i <= 7; ++i) names.push_back("same prefix " + std::to_string(i) + ".txt");
    // Each of these names has 30 or 31 units, which takes three long entries and a short one, 128
    // bytes. Forty of them need 5120 bytes, so the folder has to grow by cluster after cluster of
    // 512 bytes.
    for (int i = 0; i < 40; ++i) names.push_back("growth file " + std::to_string(i) + " with a long name");
    {
        // The inner scope ends the session and the mount before fsck.fat and mdir open the image.
        MountedDrive drive(image);
        ASSERT_EQ(drive.result, FAT_OK);
        VolumeSession session(drive, FAT_WRITE);
        ASSERT_EQ(session.result, FAT_OK);
        for (const std::string& name : names) ASSERT_EQ(registerName(session, "sub\\" + name), FAT_OK) << name;
        // Differs from a registered name only in case, so it must count as taken.
        EXPECT_EQ(registerName(session, "sub\\README.TXT"), FAT_EXISTS);
        EXPECT_EQ(registerName(session, "sub\\A+B.TXT"), FAT_EXISTS);
        EXPECT_EQ(fatSyncVolume(session.fs), FAT_OK);
    }
    int status = 0;
    // With -n the check changes nothing, so mdir sees exactly what the driver wrote.
    std::string fsck = run("fsck.fat -n " + image, &status);
    EXPECT_EQ(status, 0) << fsck;

    std::vector<MdirEntry> listed = mdir(image, "/sub");
    ASSERT_EQ(listed.size(), names.size());
    // Finds an entry by its long name, or by its short name when it has no long one. A name not
    // found gives a text that shows up in the failed comparison.
    auto shortOf = [&](const std::string& name) {
        for (const MdirEntry& m : listed)
            if (m.longName == name || (m.longName.empty() && m.shortName == name)) return m.shortName;
        return std::string("(missing)");
    };
    EXPECT_EQ(shortOf("readme.txt"), "readme.txt");  // short entry alone, both case flags
    // The case flags cover a whole body or a whole extension, so mixed case needs a long entry.
    // The short name loses nothing but case and gets no number.
    EXPECT_EQ(shortOf("ReadMe.md"), "README.MD");
    // The plus sign is not allowed in a short name; it becomes an underscore, and the changed name
    // gets a tail.
    EXPECT_EQ(shortOf("a+b.txt"), "A_B~1.TXT");
    EXPECT_EQ(shortOf("x\xC2\xA2y.txt"), "X_Y~1.TXT");
    // The trailing dots of "trail...." are dropped on registering, so the entry is looked up
    // without them.
    EXPECT_EQ(shortOf("trail"), "trail");
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(shortOf("same prefix " + std::to_string(i) + ".txt"), "SAMEPR~" + std::to_string(i) + ".TXT");
    // After five numbered tails the driver turns to a hexadecimal hash. Four digits and the tilde
    // leave three letters, as in SAM~1A2B.TXT, which has 12 characters; a shorter hash would leave
    // room for more letters.
    const std::string hashed = R"(SAM[A-Z]{0,3}~[0-9A-F]{1,4}\.TXT)";
    for (int i = 6; i <= 7; ++i) {
        std::string shortName = shortOf("same prefix " + std::to_string(i) + ".txt");
        EXPECT_TRUE(tessarine::test::regexMatch(shortName, hashed)) << shortName;
        EXPECT_EQ(shortName.size(), 12u);  // a four-digit hash fills the body
    }
}

// mtools keeps a lower-case name that fits 8.3 as a short name in code page
// 850 with the lower-case flags set; the listing lowers it in that code page,
// as mdir shows it, and the name opens as listed.
TEST(FatDirectory, LowerCaseShortNamesFollowTheirCodePage) {
    TempDir dir;
    std::string image = dir.file("case.img");
    TempDir scratch;
    std::string payload = scratch.file("payload");
    writeFile(payload, {'h', 'i'});
    mustRun("truncate -s 2M " + image + " && mkfs.fat -F 12 " + image);
    // The literal is split because c and d are hexadecimal digits and would otherwise be read as
    // part of the escape before them.
    const std::string folder =
        "\xC3\xBCn\xC3\xAF"
        "c\xC3\xB8"
        "d\xC3\xA9";                             // ünïcødé
    const std::string cafe = "caf\xC3\xA9.txt";  // café.txt
    const std::string inside =
        "\xC3\xA7"
        "a.txt";  // ça.txt
    mustRun("MTOOLSRC=/dev/null mmd -i " + image + " '::/" + folder + "'");
    for (const std::string& name : {cafe, folder + "/" + inside})
        mustRun("MTOOLSRC=/dev/null mcopy -i " + image + " " + payload + " '::/" + name + "'");
    // Checks the premise first: mdir must show both names in its short-name columns. If mtools had
    // stored long names, the driver's code page handling would not be tested.
    const std::string shown = run("MTOOLSRC=/dev/null mdir -i " + image + " ::/");
    for (const char* line : {"\xC3\xBCn\xC3\xAF"
                             "c\xC3\xB8"
                             "d\xC3\xA9      <DIR>",
                             "caf\xC3\xA9     txt"})
        ASSERT_NE(shown.find(line), std::string::npos) << "mdir shows " << line << " in\n" << shown;

    MountedDrive drive(image);
    std::vector<Listed> root;
    ASSERT_EQ(listDirectory(drive, "", &root), FAT_OK);
    std::vector<std::string> names;
    for (const Listed& entry : root) names.push_back(entry.longName);
    EXPECT_EQ(names, (std::vector<std::string>{folder, cafe}));
    std::vector<Listed> nested;
    ASSERT_EQ(listDirectory(drive, folder, &nested), FAT_OK);
    ASSERT_EQ(nested.size(), 1u);
    EXPECT_EQ(nested[0].longName, inside);
    // This is the upper-case form that the short entry holds, without the case flags applied.
    EXPECT_EQ(listDirectory(drive,
                            "\xC3\x9CN\xC3\x8F"
                            "C\xC3\x98"
                            "D\xC3\x89",
                            &nested),
              FAT_OK)
        << "the stored spelling opens too";
}

TEST(FatDirectory, JapaneseNamesGetDoubleByteShortNames) {
    TempDir dir;
    std::string image = dir.file("jp.img");
    mustRun("truncate -s 2M " + image + " && mkfs.fat -F 12 " + image);
    const std::string name =
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE6\x9B\xB8.txt";  // 日本語の文書
    {
        MountedDrive drive(image);
        VolumeSession session(drive, FAT_WRITE);
        ASSERT_EQ(registerName(session, name), FAT_OK);
        ASSERT_EQ(fatSyncVolume(session.fs), FAT_OK);
    }
    MountedDrive drive(image);
    std::vector<Listed> listed;
    ASSERT_EQ(listDirectory(drive, "", &listed), FAT_OK);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].longName, name);
    // Each Japanese character takes two bytes in the short name, so three of them make six, and
    // "~1" fills the eight-byte body exactly.
    EXPECT_EQ(listed[0].altName,
              "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E~1.TXT");  // 日本語~1: the tail never splits a character
    int status = 0;
    std::string fsck = run("fsck.fat -n " + image, &status);
    EXPECT_EQ(status, 0) << fsck;
    // mdir shows the short name in its own code page, so only the long name is compared.
    EXPECT_NE(run("MTOOLSRC=/dev/null mdir -i " + image + " ::/").find("  " + name), std::string::npos);
}

// A listing on a volume nothing writes to asks the disk ahead for the first
// cluster of each folder it finds, and for nothing else; on a writable
// volume it asks for nothing.
TEST(FatDirectory, ReadOnlyListingsAskAheadForTheFoldersTheyFind) {
    TempDir dir;
    constexpr int kFolders = 10;
    // ASSERT macros need a function that returns nothing, and a failed one leaves only this
    // lambda, not the test.
    auto listTop = [] {
        FATDIR directory;
        ASSERT_EQ(f_opendir(&directory, utf16("top").data()), FAT_OK);
        FATFILEINFO info;
        // The end of a listing is reported as FAT_OK with an empty name, so both conditions are
        // needed to stop.
        int entries = 0;
        while (f_readdir(&directory, &info) == FAT_OK && info.longName[0]) ++entries;
        // The ten folders and the one plain file, which is there to show that files are not asked
        // for ahead.
        EXPECT_EQ(entries, kFolders + 1);
        EXPECT_EQ(f_closedir(&directory), FAT_OK);
    };
    for (const char* format : {"mkfs.fat -F 32", "mkfs.exfat"}) {
        SCOPED_TRACE(format);
        const std::string image = dir.file("listed.img");
        std::filesystem::remove(image);
        mustRun(std::string("truncate -s 40M ") + image + " && " + format + " " + image);
        {
            MountedDrive drive(image);
            ASSERT_EQ(drive.result, FAT_OK);
            ASSERT_EQ(call(f_makedir, "top"), FAT_OK);
            FATFILE file;
            ASSERT_EQ(openPath(&file, "top/plain file.txt", FAT_WRITE | FAT_CREATE_NEW), FAT_OK);
            ASSERT_EQ(f_close(&file), FAT_OK);
            for (int i = 0; i < kFolders; ++i) {
                const std::string folder = "top/" + std::to_string(i) + " folder";
                ASSERT_EQ(call(f_makedir, folder), FAT_OK);
                // The file inside carries its folder's number, so a range of raw sectors can later
                // be traced to the folder it belongs to.
                ASSERT_EQ(openPath(&file, folder + "/" + std::to_string(i) + " inside", FAT_WRITE | FAT_CREATE_NEW),
                          FAT_OK);
                ASSERT_EQ(f_close(&file), FAT_OK);
            }
            listTop();
            // This mount is writable, so even a full listing must leave the record empty.
            EXPECT_TRUE(drive.volume().advised.empty());
        }
        // The same tree is mounted again, this time without write access, after the first mount
        // has ended.
        MountedDrive drive(std::make_unique<ImageVolume>(image, false));
        ASSERT_EQ(drive.result, FAT_OK);
        listTop();
        // Each range asked for begins a folder: the one whose file's name it holds.
        const std::vector<uint8_t> bytes = readHead(image, size_t(40) << 20);
        std::set<int> found;
        for (const auto& [sector, count] : drive.volume().advised) {
            // Must hold before the range is cut out, as the iterators below would otherwise run
            // past the bytes read.
            ASSERT_LE((sector + count) * ImageVolume::kSector, bytes.size());
            const std::string range(bytes.begin() + long(sector * ImageVolume::kSector),
                                    bytes.begin() + long((sector + count) * ImageVolume::kSector));
            for (int i = 0; i < kFolders; ++i) {
                std::string name;  // the name's first five units, as both formats store them
                // For folder 0 this builds "0 ins" with a zero byte after each character. Five
                // units is as far as a FAT long entry goes before other fields break the name up.
                // The braces add the zero byte, which a C string would drop.
                for (char c : std::to_string(i) + " ins") name += {c, '\0'};
                if (range.find(name) != std::string::npos) found.insert(i);
            }
        }
        // Both counts are needed: ten ranges rule out extra requests, such as one for the plain
        // file, and ten different folders rule out one asked for twice in place of another.
        EXPECT_EQ(drive.volume().advised.size(), size_t(kFolders));
        EXPECT_EQ(found.size(), size_t(kFolders));
    }
}

// A folder of many folders asks ahead only for those near its start.
TEST(FatDirectory, AListingOfManyFoldersAsksAheadForTheFirstOnly) {
    TempDir dir;
    // A name such as "folder number 0" has 15 units, so it takes two long entries and a short one.
    // All 800 together make 76800 bytes of entries.
    constexpr int kFolders = 800;  // 96 bytes of entries each: past what a listing asks ahead for
    const std::string image = dir.file("many.img");
    mustRun("truncate -s 40M " + image + " && mkfs.fat -F 32 " + image);
    {
        MountedDrive drive(image);
        ASSERT_EQ(drive.result, FAT_OK);
        for (int i = 0; i < kFolders; ++i) ASSERT_EQ(call(f_makedir, "folder number " + std::to_string(i)), FAT_OK);
    }
    MountedDrive drive(std::make_unique<ImageVolume>(image, false));
    ASSERT_EQ(drive.result, FAT_OK);
    FATDIR directory;
    ASSERT_EQ(f_opendir(&directory, utf16("").data()), FAT_OK);
    FATFILEINFO info;
    int entries = 0;
    while (f_readdir(&directory, &info) == FAT_OK && info.longName[0]) ++entries;
    EXPECT_EQ(f_closedir(&directory), FAT_OK);
    EXPECT_EQ(entries, kFolders);
    // The bounds are wide, more than 100 and fewer than 400, so the test shows that there is a
    // limit without fixing its exact value.
    EXPECT_GT(drive.volume().advised.size(), 100u);
    EXPECT_LT(drive.volume().advised.size(), size_t(kFolders) / 2);
}

TEST(FatDirectory, ExfatRegisteredNamesPassFsckAndFindCaseBlind) {
    TempDir dir;
    std::string image = dir.file("ex.img");
    mustRun("truncate -s 8M " + image + " && mkfs.exfat " + image);
    // The name of 205 units needs 14 name entries of 15 units each. With the file and stream
    // entries that makes 16 entries, or 512 bytes, for one file.
    std::vector<std::string> names = {"File", "a+b.txt", "\xE6\x97\xA5\xE6\x9C\xAC.txt",
                                      "\xD0\xB4\xD0\xBE\xD0\xBA.txt",  // док.txt
                                      std::string(200, 'n') + ".long"};
    // Each takes three 32-byte entries, so the sixty add 5760 bytes.
    for (int i = 0; i < 60; ++i)
        names.push_back("growth " + std::to_string(i));  // more than the root's first cluster holds
    {
        MountedDrive drive(image);
        ASSERT_EQ(drive.result, FAT_OK);
        VolumeSession session(drive, FAT_WRITE);
        for (const std::string& name : names) ASSERT_EQ(registerName(session, name), FAT_OK) << name;
        EXPECT_EQ(registerName(session, "FILE"), FAT_EXISTS);
        // Case must be ignored beyond ASCII as well: this is the Cyrillic name from the list in
        // capitals.
        EXPECT_EQ(registerName(session, "\xD0\x94\xD0\x9E\xD0\x9A.TXT"), FAT_EXISTS);  // ДОК.TXT
        EXPECT_EQ(fatSyncVolume(session.fs), FAT_OK);
    }
    int status = 0;
    std::string fsck = run("fsck.exfat -n " + image, &status);
    EXPECT_EQ(status, 0) << fsck;
    MountedDrive drive(image);
    std::vector<Listed> listed;
    ASSERT_EQ(listDirectory(drive, "", &listed), FAT_OK);
    ASSERT_EQ(listed.size(), names.size());
    // The listing must give the names in the order in which they were registered.
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(listed[i].longName, names[i]);
        // exFAT stores no short names, so there is never a second name to show.
        EXPECT_EQ(listed[i].altName, "");
        EXPECT_EQ(listed[i].attributes, AM_ARCHIVE);
    }
    uint32_t freeCount = 0;
    FATFS* fs = nullptr;
    ASSERT_EQ(f_freespace(drive.prefix(), &freeCount, &fs), FAT_OK);
    // The registered files have no data, but the grown root directory took clusters. The driver's
    // free count must agree with what dumpFacts finds in the same image.
    EXPECT_EQ(freeCount, dumpFacts(image).freeClusters);
}

}  // namespace
}  // namespace fattest
