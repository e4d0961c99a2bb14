/*
 * Drives an archive's file system from outside, through open, write, rename, list and delete, and
 * looks underneath at how the bytes are stored. The two helpers find a file's unit by name and
 * report its type or the data length of each cluster in its chain, so a test can tell an embedded
 * body from a clustered one. Archives live in a memory file, which lets a test drop the store and
 * open the same bytes again.
 */
#include <gtest/gtest.h>

#include "engine/archive/cot.h"
#include "engine/archive/tva_result.h"
#include "engine/archive/unit_record.h"
#include "tests/engine/archive/archive_fs_fixture.h"

using namespace archive_test;

namespace {

// Data lengths of the clusters of a file's chain.
std::vector<uint32_t> chainLengths(cTVArchiveStorage& store, const std::u16string& name) {
    // An unknown name, an embedded body and a first cluster that can't be read all give an empty
    // list. A read that fails further along gives the lengths gathered so far.
    std::vector<uint32_t> lengths;
    uint32_t cluster = 0;
    cSecureBytes unit;
    if (store.globalFindUnit(name, &cluster, &unit) != 0) return lengths;
    if (unitType(unit.data()) == tva_unit::kEmbedded) return lengths;
    // The limit of 10 ends the walk if a damaged chain loops; the longest chain expected here has
    // 3 clusters.
    for (uint32_t c = unitBody(unit.data()); c != COTEntry::kLast && lengths.size() < 10; c = store.getNextCluster(c)) {
        cClusterBlock block;
        block.number = c;
        if (store.readArchiveCluster(block, tvaCacheFileData) != 0) break;
        lengths.push_back(static_cast<uint32_t>(block.data.length()));
    }
    return lengths;
}

// 0xFF stands for a name that isn't found, so a comparison with a real unit type fails instead of
// reading an empty unit.
uint8_t typeOf(cTVArchiveStorage& store, const std::u16string& name) {
    uint32_t cluster = 0;
    cSecureBytes unit;
    return store.globalFindUnit(name, &cluster, &unit) == 0 ? unitType(unit.data()) : 0xFF;
}

TEST(ArchiveFileSystem, FileGrowsThroughEveryBodyFormRenamedListedReopenedAndDeleted) {
    cMemoryFile file;
    std::vector<uint8_t> content = bytesOf(1200000, 5);
    {
        auto store = createStore(file);
        iFileSystem& fs = *store->fileSystem;
        iFileObject* f = fs.openFileTracked("\\a.txt", kOpenRead | kOpenWrite | kOpenAlways);
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(writeAll(*f, {content.begin(), content.begin() + 100}));
        EXPECT_EQ(fs.closeFileTracked(f), 0);
        EXPECT_EQ(typeOf(*store, u"a.txt"), tva_unit::kEmbedded);

        f = fs.openFileTracked("\\a.txt", kOpenRead | kOpenWrite);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->seek(0, kSeekEnd), 100);
        ASSERT_TRUE(writeAll(*f, {content.begin() + 100, content.begin() + 600}));
        EXPECT_EQ(f->seek(0, kSeekCurrent), 600);
        // The file is still open here. The 100 bytes that were embedded have joined the 500 new
        // ones in one cluster, so the chain reads {600} and not {100, 500}.
        EXPECT_EQ(chainLengths(*store, u"a.txt"), (std::vector<uint32_t>{600}));
        ASSERT_TRUE(writeAll(*f, {content.begin() + 600, content.end()}));
        EXPECT_EQ(fs.closeFileTracked(f), 0);
        // Clusters are filled to 524288 bytes before the next one starts: 2 * 524288 = 1048576,
        // which leaves 151424 of the 1200000 bytes for the last.
        EXPECT_EQ(chainLengths(*store, u"a.txt"), (std::vector<uint32_t>{524288, 524288, 151424}));

        EXPECT_EQ(fs.rename("\\a.txt", "\\b.txt"), 0);
        auto listed = listDirectory(fs, "\\");
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].first, "b.txt");
        EXPECT_EQ(listed[0].second, 1200000u);
    }
    int rc = -1;
    auto wrong = openStore(file, "wrong", false, &rc);
    EXPECT_EQ(rc, 4);
    wrong.reset();
    auto store = openStore(file, kPassword, false, &rc);
    ASSERT_EQ(rc, 0);
    iFileSystem& fs = *store->fileSystem;
    EXPECT_EQ(readAll(fs, "\\b.txt"), content);
    EXPECT_EQ(fs.deleteFile("\\b.txt"), 0);
    EXPECT_TRUE(listDirectory(fs, "\\").empty());
    EXPECT_EQ(fs.deleteFile("\\b.txt"), TVA_NOT_FOUND);
}

// A directory that holds an open file, however deep, is not moved: the open
// file would write back to a path that no longer exists. Once the file is
// closed the move goes through and the written bytes are found at the new path.
TEST(ArchiveFileSystem, ADirectoryHoldingAnOpenFileIsMovedOnlyAfterTheFileIsClosed) {
    cMemoryFile file;
    auto store = createStore(file);
    iFileSystem& fs = *store->fileSystem;
    ASSERT_EQ(fs.createDirectory("\\top"), 0);
    ASSERT_EQ(fs.createDirectory("\\top\\sub"), 0);
    ASSERT_EQ(fs.createDirectory("\\to"), 0);
    iFileObject* f = fs.openFileTracked("\\top\\sub\\open.txt", kOpenRead | kOpenWrite | kOpenAlways);
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> content = bytesOf(3000, 9);
    ASSERT_TRUE(writeAll(*f, content));

    EXPECT_EQ(fs.rename("\\top", "\\moved"), TVA_BAD_STATE);
    EXPECT_EQ(fs.rename("\\top\\sub", "\\to\\sub"), TVA_BAD_STATE);
    EXPECT_EQ(fs.rename("\\to", "\\other"), 0);  // its name only begins the open path

    EXPECT_EQ(fs.closeFileTracked(f), 0);
    EXPECT_EQ(fs.rename("\\top", "\\moved"), 0);
    EXPECT_EQ(readAll(fs, "\\moved\\sub\\open.txt"), content);
}

}  // namespace
