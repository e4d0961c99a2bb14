/*
 * Tests directories from the bottom up: the byte layout and name matching of single unit records,
 * the size limit and exact lookups of one directory block, and then whole directories reached
 * through the store and its file system. The upper tests use names of about 8000 characters,
 * because records that large overflow a block after a few dozen entries and force the directory
 * into a second, linked cluster. Listing, renaming and clash checks then have to follow that
 * chain.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/archive/cot.h"
#include "engine/archive/directory_block.h"
#include "engine/archive/mem_file.h"
#include "engine/archive/tva_result.h"
#include "engine/archive/unit_record.h"
#include "tests/engine/archive/archive_fs_fixture.h"

using namespace archive_test;

namespace {

TEST(UnitRecord, LayoutOfRecordsWithoutBodyAndWithEmbeddedBodies) {
    cSecureBytes unit;
    ASSERT_EQ(CreateUnit(u"a.txt", nullptr, unit, true), 0);
    EXPECT_EQ(unit.length(), 58);  // 46 header bytes, 10 name bytes, terminator
    EXPECT_EQ(unitLength(unit.data()), 58u);
    EXPECT_EQ(unitMarker(unit.data()), 0x42);
    EXPECT_EQ(unitName(unit.data()), u"a.txt");

    // An embedded body follows the 58 bytes of header and name, so 300 bytes give a record of 358.
    // At 512 bytes the body stays outside and the record is back to 58.
    struct Case {
        uint64_t size;
        uint8_t type;
        uint32_t length;
    } cases[] = {{300, tva_unit::kEmbedded, 358}, {511, tva_unit::kEmbedded, 569}, {512, tva_unit::kPlain, 58}};
    for (const Case& c : cases) {
        std::vector<uint8_t> body(c.size, 7);
        cMemFile source(body.data(), body.size());
        source.setInfo(0x20, 1, 2, 3, c.size);
        ASSERT_EQ(CreateUnit(u"a.txt", &source, unit, true), 0);
        EXPECT_EQ(unitType(unit.data()), c.type) << c.size;
        EXPECT_EQ(unitLength(unit.data()), c.length) << c.size;
        if (c.type == tva_unit::kEmbedded) {
            // In an embedded record this value is the offset of the body within the record, right
            // after the name's terminator.
            EXPECT_EQ(unitBody(unit.data()), 58u);
        }
        // The body size is recorded in both forms, even where the record does not contain the
        // body.
        EXPECT_EQ(unitBodySize(unit.data()), c.size);
        EXPECT_EQ(unitAttributes(unit.data()), 0x20u);
    }
    EXPECT_EQ(CreateUnit(u"a:b", nullptr, unit, true), TVA_INVALID_NAME);
}

TEST(UnitRecord, PatternsMatchOnlyInSearchesAndLookupsCompareExactly) {
    EXPECT_TRUE(matchUnitName(u"abc", u"a%c"));
    EXPECT_TRUE(matchUnitName(u"abc", u"*"));
    EXPECT_TRUE(matchUnitName(u"abc", u"a*"));
    EXPECT_TRUE(matchUnitName(u"", u"*"));
    EXPECT_FALSE(matchUnitName(u"abc", u"A*"));
    EXPECT_FALSE(matchUnitName(u"ab", u"a%c"));
    // The first star takes "aX" and the second "Y", so a star has to be able to stretch over
    // several characters.
    EXPECT_TRUE(matchUnitName(u"aXbYc", u"*b*c"));

    cDirectoryBlock block;
    cSecureBytes abc, pattern;
    ASSERT_EQ(CreateUnit(u"abc", nullptr, abc, true), 0);
    ASSERT_EQ(CreateUnit(u"a%c", nullptr, pattern, true), 0);  // "%" is a valid name character
    ASSERT_EQ(block.addUnit(abc.data(), nullptr, nullptr), 0);
    // Adding compares names exactly. Read as a pattern, "a%c" would match the stored "abc" and be
    // refused as a duplicate.
    EXPECT_EQ(block.addUnit(pattern.data(), nullptr, nullptr), 0);
    EXPECT_EQ(block.addUnit(abc.data(), nullptr, nullptr), TVA_EXISTS);
    EXPECT_EQ(unitName(block.findUnit(u"a%c")), u"a%c");
    EXPECT_EQ(block.findUnit(u"a*"), nullptr);
    markUnitDeleted(block.findUnit(u"abc"));
    EXPECT_TRUE(block.purgeDeleted());
    // Only "a%c" is left: 46 header bytes, 6 name bytes and a 2-byte terminator.
    EXPECT_EQ(block.length(), 54u);
}

TEST(UnitRecord, ABlockNeverPassesOneCluster) {
    cDirectoryBlock block;
    std::u16string name(20000, u'n');
    for (int i = 0;; ++i) {
        // The first character changes each time; a repeated name would fail with TVA_EXISTS before
        // the block is full.
        name[0] = static_cast<char16_t>(u'A' + i);
        cSecureBytes unit;
        ASSERT_EQ(CreateUnit(name, nullptr, unit, true), 0);
        int rc = block.addUnit(unit.data(), nullptr, nullptr);
        if (rc == TVA_BLOCK_FULL) break;
        ASSERT_EQ(rc, 0);
    }
    EXPECT_LE(block.length(), 524288u);
    // A record takes 46 + 40000 + 2 = 40048 bytes, so 13 of them (520624 bytes) fit and a
    // fourteenth does not. This check shows that the block was not declared full too early.
    EXPECT_GT(block.length() + 40048u, 524288u);
}

TEST(ArchiveDirectory, ADirectoryThatOverflowsItsBlockSpillsIntoALinkedClusterAndListsCompletely) {
    cMemoryFile file;
    std::vector<std::string> names;
    {
        // The store lives only in this scope, so it is gone before the file is opened again and
        // the last check relies on what reached the file.
        auto store = createStore(file);
        iFileSystem& fs = *store->fileSystem;
        ASSERT_EQ(fs.createDirectory("\\d"), 0);
        for (int i = 0; i < 40; ++i) {
            // Each record takes about 16 KB, so 40 of them need some 642000 bytes, more than the
            // 524288 of one block.
            names.push_back(std::to_string(i) + std::string(8000, 'x'));
            iFileObject* f = fs.openFileTracked(("\\d\\" + names.back()).c_str(), kOpenWrite | kOpenAlways);
            ASSERT_NE(f, nullptr) << i;
            EXPECT_EQ(fs.closeFileTracked(f), 0);
        }
        uint32_t first = 0;
        ASSERT_EQ(store->getDirectoryCluster(u"\\d", &first), 0);
        EXPECT_NE(store->getNextCluster(first), COTEntry::kLast);
        auto listed = listDirectory(fs, "\\d");
        ASSERT_EQ(listed.size(), names.size());
        // The order of creation must hold across the step from the first block to the second.
        for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(listed[i].first, names[i]);
        // The directory still has entries, so deleting it is refused.
        EXPECT_EQ(fs.deleteFile("\\d"), TVA_BAD_STATE);
    }
    int rc = -1;
    auto store = openStore(file, kPassword, true, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(listDirectory(*store->fileSystem, "\\d").size(), names.size());
}

TEST(ArchiveDirectory, MovesRefuseTheItemItselfAndClashesAnywhereInTheDestination) {
    cMemoryFile file;
    auto store = createStore(file);
    iFileSystem& fs = *store->fileSystem;
    ASSERT_EQ(fs.createDirectory("\\dir"), 0);
    ASSERT_EQ(fs.createDirectory("\\dir\\a"), 0);
    ASSERT_EQ(fs.createDirectory("\\dir\\a\\sub"), 0);
    ASSERT_EQ(fs.createDirectory("\\dir\\ab"), 0);
    std::u16string y = u"y", bad = u"y:z";
    // Without a new name the item keeps its own, and in the same directory it then clashes with
    // itself.
    EXPECT_EQ(store->moveItem(u"\\dir", u"\\dir", u"a", nullptr, true), TVA_EXISTS);
    EXPECT_EQ(store->moveItem(u"\\dir", u"\\dir", u"a", &bad, true), TVA_INVALID_NAME);
    EXPECT_EQ(fs.rename("\\dir\\a", "\\dir\\a\\sub\\a"), TVA_INVALID_NAME);
    EXPECT_EQ(fs.rename("\\dir\\a", "dir/a/x"), TVA_INVALID_NAME);  // same place, other spelling
    EXPECT_EQ(fs.rename("\\dir", "\\dir\\a\\sub\\dir"), TVA_INVALID_NAME);
    // "ab" is a sibling, not a part of "a".
    EXPECT_EQ(fs.rename("\\dir\\a", "\\dir\\ab\\a"), 0);
    // The one entry is "sub", which shows that the children moved along with the directory.
    EXPECT_EQ(listDirectory(fs, "\\dir\\ab\\a").size(), 1u);
    EXPECT_EQ(fs.rename("\\dir\\ab\\a", "\\dir\\ab"), TVA_EXISTS);
    EXPECT_EQ(fs.rename("\\dir\\missing", "\\dir\\x"), TVA_NOT_FOUND);
}

TEST(ArchiveDirectory, RenameFindsAClashInALaterBlockOfTheDestination) {
    cMemoryFile file;
    auto store = createStore(file);
    iFileSystem& fs = *store->fileSystem;
    ASSERT_EQ(fs.createDirectory("\\d"), 0);
    // Enough long names to fill the first block; the last ones land in the second.
    std::string last;
    for (int i = 0; i < 40; ++i) {
        last = "\\d\\" + std::to_string(i) + std::string(8000, 'x');
        iFileObject* f = fs.openFileTracked(last.c_str(), kOpenWrite | kOpenAlways);
        ASSERT_NE(f, nullptr);
        fs.closeFileTracked(f);
    }
    ASSERT_EQ(fs.createDirectory("\\d\\small"), 0);
    EXPECT_EQ(fs.rename("\\d\\small", last.c_str()), TVA_EXISTS);
    // The block with room comes first in the chain: a clash behind it is still found.
    ASSERT_EQ(fs.deleteFile(("\\d\\0" + std::string(8000, 'x')).c_str()), 0);
    EXPECT_EQ(fs.rename("\\d\\small", last.c_str()), TVA_EXISTS);
}

}  // namespace
