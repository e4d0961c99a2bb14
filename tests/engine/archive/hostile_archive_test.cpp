#include <gtest/gtest.h>

#include "engine/archive/cot.h"
#include "engine/archive/tva_result.h"
#include "engine/archive/unit_record.h"
#include "tests/engine/archive/archive_fs_fixture.h"

using namespace archive_test;

namespace {

// Damaged structures end walks and reads with an error, never a hang.
TEST(HostileArchive, LoopingChainsAndDamagedRecordsEndWalksAndReads) {
    cMemoryFile file;
    auto store = createStore(file);
    iFileSystem& fs = *store->fileSystem;
    ASSERT_EQ(fs.createDirectory("\\d"), 0);
    iFileObject* f = fs.openFileTracked("\\d\\big", kOpenWrite | kOpenAlways);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(writeAll(*f, bytesOf(1100000, 3)));
    fs.closeFileTracked(f);

    uint32_t directory = 0;
    ASSERT_EQ(store->getDirectoryCluster(u"\\d", &directory), 0);
    cSecureBytes unit;
    uint32_t at = directory;
    ASSERT_EQ(store->globalFindUnit(u"big", &at, &unit), 0);
    uint32_t first = unitBody(unit.data());
    uint32_t last = first;
    while (store->getNextCluster(last) != COTEntry::kLast) last = store->getNextCluster(last);

    // The directory's chain points back at itself; its file's chain too.
    store->archive.table[directory].next = directory;
    store->archive.table[last].next = first;
    EXPECT_LE(listDirectory(fs, "\\d").size(), store->archive.table.size());
    EXPECT_EQ(fs.openFileTracked("\\d\\missing", kOpenRead), nullptr);
    std::vector<uint8_t> content = readAll(fs, "\\d\\big");
    EXPECT_EQ(content.size(), 1100000u);  // the size bounds the read
    store->freeClusterChain(first);       // ends although the chain has no end
    EXPECT_FALSE(store->archive.table[first].inUse());

    // A record whose marker is gone ends the listing with an error.
    store->archive.table[directory].next = COTEntry::kLast;
    cDirectoryBlock block;
    block.number = directory;
    ASSERT_EQ(store->readArchiveCluster(block, tvaCacheDirectory), 0);
    block.data.data()[5] = 0;
    ASSERT_EQ(store->cache->writeToCache(block, tvaCacheDirectory), 0);
    EXPECT_TRUE(listDirectory(fs, "\\d").empty());
    EXPECT_EQ(fs.deleteFile("\\d\\big"), TVA_NOT_FOUND);
}

TEST(HostileArchive, PathsThatAreNotUtf8OrNameNoEntryChangeNothing) {
    cMemoryFile file;
    auto store = createStore(file);
    iFileSystem& fs = *store->fileSystem;
    EXPECT_EQ(fs.openFileTracked("\\\xff", kOpenWrite | kOpenAlways), nullptr);
    EXPECT_NE(fs.deleteFile("\\"), 0);  // the root's header unit is not an entry
    EXPECT_NE(fs.deleteFile(""), 0);
    EXPECT_NE(fs.rename("\\", "\\x"), 0);
    EXPECT_TRUE(listDirectory(fs, "\\").empty());
    cSecureBytes header;
    uint32_t root = 0;
    EXPECT_EQ(store->globalFindUnit(u"", &root, &header), 0);
    EXPECT_EQ(unitType(header.data()), tva_unit::kUnlisted);
}

}  // namespace
