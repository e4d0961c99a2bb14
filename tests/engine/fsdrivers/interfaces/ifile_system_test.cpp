/*
 * Runs the shared file system behaviour against FakeFileSystem, which the tests fill through add()
 * and adjust through public fields. The tracked open and close calls move two counters,
 * openDirectoryCount and openFileCount. unMountFSSave refuses while either is above zero, and
 * getUsedSpace has to leave the directory counter at zero on success and on failure alike. Path
 * splitting, path joining, the file object defaults and the drive table are checked separately.
 * The drive table keeps its state outside any object, so its test empties the slots again before
 * it ends.
 */
#include "engine/contracts/ifile_system.h"

#include <gtest/gtest.h>

#include "engine/contracts/drive_table.h"
#include "tests/engine/crypto/base/stderr_capture.h"
#include "tests/engine/fsdrivers/interfaces/fake_file_system.h"

namespace {

TEST(FindOpenSave, SplitsDirectoryAndPattern) {
    struct Case {
        const char* path;
        const char* opened;
    };
    // The split is at the last separator of either kind, and earlier separators stay as written:
    // "a/b\\c" opens "a/b" with pattern "c". An empty pattern after a separator becomes "*", so
    // "docs\\" lists the directory, while a wholly empty path keeps its empty pattern.
    const Case cases[] = {
        {"docs\\", "docs|*"},
        {"docs/", "docs|*"},
        {"report.txt", "|report.txt"},
        {"", "|"},
        {"a\\b/c.txt", "a\\b|c.txt"},
        {"a/b\\c", "a/b|c"},
        {"\\", "|*"},
    };
    for (const Case& c : cases) {
        FakeFileSystem fs;
        iDirectoryObject* search = findOpenSave(&fs, c.path);
        ASSERT_EQ(fs.opened.size(), 1u) << c.path;
        EXPECT_EQ(fs.opened[0], c.opened) << c.path;
        if (search) fs.findCloseTracked(search);
    }
}

TEST(FindOpenSave, NoPathLogsAndOpensNothing) {
    FakeFileSystem fs;
    StderrCapture capture;
    EXPECT_EQ(findOpenSave(&fs, nullptr), nullptr);
    EXPECT_NE(capture.text().find("findOpenSave:"), std::string::npos);
    EXPECT_NE(capture.text().find("Buffer is NULL"), std::string::npos);
    EXPECT_TRUE(fs.opened.empty());
}

TEST(UnMountFSSave, RefusesWhileAnythingCountedIsOpen) {
    FakeFileSystem fs;
    fs.add("f.txt", 3);
    // An open search alone must block the unmount, so the directory counter is tested before any
    // file is opened.
    iDirectoryObject* search = fs.findOpenTracked("", "*");
    ASSERT_NE(search, nullptr);
    {
        StderrCapture capture;
        EXPECT_EQ(fs.unMountFSSave(), -2);
        std::string log = capture.text();
        EXPECT_NE(log.find("[E]"), std::string::npos);
        EXPECT_NE(log.find("unMountFSSave:"), std::string::npos);
        EXPECT_NE(log.find("There are opened objects, directories 1, files 0."), std::string::npos);
    }
    // The refusal has to come before the real unmount, which therefore has not been called yet.
    EXPECT_EQ(fs.unmounts, 0);
    fs.findCloseTracked(search);

    // The file was added as "f.txt", so the leading separator is not part of the name.
    iFileObject* file = fs.openFileTracked("\\f.txt", kOpenRead);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(fs.openFileCount, 1u);
    {
        StderrCapture capture;
        EXPECT_EQ(fs.unMountFSSave(), -2);
        EXPECT_NE(capture.text().find("directories 0, files 1."), std::string::npos);
    }
    EXPECT_EQ(fs.closeFileTracked(file), 0);
    EXPECT_EQ(fs.unMountFSSave(), 0);
    EXPECT_EQ(fs.unmounts, 1);
}

TEST(CountedWrappers, CountOnlyWhatOpened) {
    FakeFileSystem fs;
    fs.add("dir", 0, true);
    fs.add("dir\\x", 7);
    // A failed open returns null and must not raise a counter. Nothing would ever be closed to
    // lower it again, and the volume could then never be unmounted.
    EXPECT_EQ(fs.findOpenTracked("missing", "*"), nullptr);
    EXPECT_EQ(fs.openFileTracked("missing", kOpenRead), nullptr);
    EXPECT_EQ(fs.openDirectoryCount, 0u);
    EXPECT_EQ(fs.openFileCount, 0u);

    iDirectoryObject* search = fs.findOpenTracked("dir", "*");
    // openFoundFileTracked opens the entry the search stands on, so findNextFile has to succeed
    // first.
    ASSERT_TRUE(fs.findNextFile(search));
    iFileObject* file = fs.openFoundFileTracked(search, kOpenRead);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->getSize(nullptr), 7u);
    EXPECT_EQ(fs.openDirectoryCount, 1u);
    EXPECT_EQ(fs.openFileCount, 1u);
    fs.closeFileTracked(file);
    fs.findCloseTracked(search);
    EXPECT_EQ(fs.openDirectoryCount + fs.openFileCount, 0u);
}

TEST(GetUsedSpace, SumsNestedFilesAndDirectoryEntrySizes) {
    FakeFileSystem fs;
    fs.add("top.txt", 5);
    fs.add("sub", 0, true);
    fs.add("sub\\a", 10);
    fs.add("sub\\deeper", 0, true);
    fs.add("sub\\deeper\\b", 20);
    // The sum is added to what the caller passes in: 100 + 5 + 10 + 20 = 135.
    uint64_t used = 100;
    EXPECT_EQ(fs.getUsedSpace(&used, ""), 0);
    EXPECT_EQ(used, 135u);
    EXPECT_EQ(fs.openDirectoryCount, 0u);

    fs.directorySize = 1;  // an implementation that reports sizes for directory entries
    // Directory entries count with their own size: 10 for "a", 1 for "deeper" and 20 for "b" make
    // 31. The starting directory "sub" is not counted itself, or the result would be 32.
    used = 0;
    EXPECT_EQ(fs.getUsedSpace(&used, "sub"), 0);
    EXPECT_EQ(used, 31u);
}

TEST(GetUsedSpace, MissingOrEmptyDirectoryLogsAndAddsNothing) {
    FakeFileSystem fs;
    fs.add("empty", 0, true);
    // Both paths give the same outcome: a search that finds nothing is logged but still returns 0,
    // and the caller's 9 stays as it was.
    for (const char* path : {"missing", "empty"}) {
        uint64_t used = 9;
        StderrCapture capture;
        EXPECT_EQ(fs.getUsedSpace(&used, path), 0);
        EXPECT_EQ(used, 9u);
        EXPECT_NE(capture.text().find("Path '\\" + std::string(path) + "\\*' not found"), std::string::npos)
            << capture.text();
        EXPECT_EQ(fs.openDirectoryCount, 0u);
    }
}

TEST(GetUsedSpace, StopsAtABoundedDepth) {
    // A directory that holds itself (as a hostile volume can make one) must not recurse forever.
    class LoopingFileSystem : public FakeFileSystem {
        iDirectoryObject* findOpen(const char* directory, const char*) override {
            // Each search yields one directory of size 1, so the total grows by one per level and
            // shows how deep the walk went.
            return new FakeSearch(directory, {{"self", true, 1}});
        }
    } fs;
    uint64_t used = 0;
    StderrCapture capture;
    EXPECT_EQ(fs.getUsedSpace(&used, "loop"), 0);
    // The limit itself is left open: more than 100 levels must be allowed and fewer than 1000
    // reached. Hitting it is logged, yet the call returns 0 and keeps the partial sum.
    EXPECT_GT(used, 100u);
    EXPECT_LT(used, 1000u);
    EXPECT_EQ(fs.openDirectoryCount, 0u);
    EXPECT_NE(capture.text().find("too deep"), std::string::npos);
}

TEST(MakePath, NormalisesSeparatorsAndJoinsChildren) {
    struct Case {
        const char* directory;
        const char* name;
        const char* expected;
    };
    // Results start with one backslash and use no forward slashes. A separator leading the name is
    // not doubled ("/dir" and "\\a" give "\\dir\\a"), a null directory counts as the root, and an
    // empty name leaves a trailing separator.
    const Case cases[] = {
        {"", "a.txt", "\\a.txt"},    {"\\dir", "a.txt", "\\dir\\a.txt"},
        {"/dir", "\\a", "\\dir\\a"}, {"dir", "*", "\\dir\\*"},
        {nullptr, "/x", "\\x"},      {"d", "", "\\d\\"},
    };
    FakeFileSystem fs;
    for (const Case& c : cases) {
        cDualString out;
        EXPECT_STREQ(fs.makeChildPath(out, c.directory, c.name), c.expected);
        ASSERT_NE(out.wide(), nullptr);
        std::string wide;
        // Narrowing each unit to a char loses nothing here because the expected paths are ASCII.
        for (const uint16_t* unit = out.wide(); *unit; ++unit) wide += static_cast<char>(*unit);
        EXPECT_EQ(wide, c.expected);
    }
}

TEST(FileObjectDefaults, SetInfoStopsAtFirstFailure) {
    FakeFile file(4);
    uint32_t attributes = 0x21;
    uint64_t creation = 11, access = 22, write = 33;
    // setInfo applies attributes before the creation time. The failure therefore leaves 0x21 in
    // place, with no rollback, and both later times untouched.
    file.failCreationTime = true;
    EXPECT_FALSE(file.setInfo(&attributes, &creation, &access, &write));
    EXPECT_EQ(file.attributes, 0x21u);
    EXPECT_EQ(file.lastAccessTime, 0u);
    EXPECT_EQ(file.lastWriteTime, 0u);

    file.failCreationTime = false;
    // A null pointer means that value is left alone, so the creation time stays 0.
    EXPECT_TRUE(file.setInfo(nullptr, nullptr, &access, &write));
    EXPECT_EQ(file.creationTime, 0u);
    EXPECT_EQ(file.lastAccessTime, 22u);
    EXPECT_EQ(file.lastWriteTime, 33u);
}

TEST(FileObjectDefaults, GetSizeKeepsThePosition) {
    FakeFile file(50);
    file.seek(17, kSeekSet);
    uint64_t position = 0;
    EXPECT_EQ(file.getSize(&position), 50u);
    EXPECT_EQ(position, 17u);
    // A seek by zero reports the current position, which shows that getSize put it back after
    // measuring.
    EXPECT_EQ(file.seek(0, kSeekCurrent), 17);
    EXPECT_FALSE(file.isEndOfFile());
    file.seek(0, kSeekEnd);
    EXPECT_TRUE(file.isEndOfFile());
}

TEST(DriveTable, HandsOutFirstFreeSlotThen255) {
    struct Dummy {
    } dummies[4];
    iVolume* fake[4];
    // The table only has to hand the pointers back, so distinct addresses are enough. The array
    // has four elements and is indexed by slot, so kDriveTableSlots must not exceed four.
    for (int i = 0; i < 4; ++i) fake[i] = reinterpret_cast<iVolume*>(&dummies[i]);
    for (uint8_t i = 0; i < kDriveTableSlots; ++i) {
        ASSERT_EQ(driveTableFirstFree(), i);
        driveTableSet(i, fake[i]);
    }
    EXPECT_EQ(driveTableFirstFree(), kDriveIndexNone);
    EXPECT_EQ(driveTableVolume(2), fake[2]);
    EXPECT_EQ(driveTableVolume(kDriveIndexNone), nullptr);
    driveTableSet(kDriveIndexNone, fake[0]);  // ignored
    driveTableSet(1, nullptr);
    // The lowest free slot is reused, here slot 1, whose volume was just removed.
    EXPECT_EQ(driveTableFirstFree(), 1);
    for (uint8_t i = 0; i < kDriveTableSlots; ++i) driveTableSet(i, nullptr);
    EXPECT_EQ(driveTableFirstFree(), 0);
}

// A directory with two sub-entries that lead back to its own contents: without
// a guard the walk visits 2^depth directories.
class TwoWayLoop : public FakeFileSystem {
public:
    explicit TwoWayLoop(uint64_t identity) : identity_(identity) {}
    iDirectoryObject* findOpen(const char* directory, const char*) override {
        ++searches;
        // Both subdirectories carry the same identity, so a walk that remembers identities notices
        // the second meeting. With identity 0 only the entry count can stop it.
        return new FakeSearch(directory, {{"a", true, 1, identity_}, {"b", true, 1, identity_}, {"f", false, 7}});
    }
    int searches = 0;

private:
    uint64_t identity_;
};

TEST(GetUsedSpace, LoopedTreeIsADiskErrorAfterBoundedWork) {
    struct Case {
        const char* name;
        uint64_t identity;  // 0: the file system names no identities
        uint64_t entryBound;
        int mostSearches;
    };
    const Case cases[] = {
        {"directory met twice", 42, 1000000, 3},
        {"more entries than the volume holds", 0, 500, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TwoWayLoop fs(c.identity);
        fs.entryBound = c.entryBound;
        uint64_t used = 9;
        StderrCapture capture;
        EXPECT_EQ(fs.getUsedSpace(&used, ""), kFileSystemDiskError);
        EXPECT_EQ(used, 9u);  // nothing added
        EXPECT_LE(fs.searches, c.mostSearches);
        EXPECT_EQ(fs.openDirectoryCount, 0u);
    }
    // A healthy tree walks as before within its bound.
    FakeFileSystem fs;
    fs.add("a", 0, true);
    fs.add("a\\x", 3);
    // The tree has two entries, "a" and "a\\x". A bound of 2 is just enough, and a bound of 1
    // turns the same tree into a disk error.
    fs.entryBound = 2;
    uint64_t used = 0;
    EXPECT_EQ(fs.getUsedSpace(&used, ""), 0);
    EXPECT_EQ(used, 3u);
    fs.entryBound = 1;
    EXPECT_EQ(fs.getUsedSpace(&used, ""), kFileSystemDiskError);
}

}  // namespace
