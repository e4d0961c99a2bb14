/*
 * Each test damages the cluster table of an archive in memory and checks what checkLostClusters
 * asks, returns and changes. The archive is first built and closed, then opened again with a query
 * that records the questions and gives one fixed answer: 0 for none, 1 for OK, 2 for Cancel, 7 for
 * No. File contents are read before the damage is done, so they can serve as the reference
 * afterwards. Damage is written straight into the table, past the storage methods that would keep
 * it consistent.
 */
#include <gtest/gtest.h>

#include "engine/archive/check_lost_clusters.h"
#include "engine/archive/compact.h"
#include "engine/archive/tva_result.h"
#include "tests/engine/archive/archive_fixture.h"
#include "tests/engine/archive/maintenance_fixture.h"

using namespace archive_test;

namespace {

// Two files of two clusters, one of one cluster (1536 bytes), one embedded.
void buildFiles(cMemoryFile& file) {
    // The store is local, so it is closed when the function ends and open() starts from what is in
    // the file.
    auto store = createStore(file);
    iFileSystem& fs = *store->fileSystem;
    ASSERT_TRUE(putFile(fs, "\\x", pattern(600000, 1)));
    ASSERT_TRUE(putFile(fs, "\\y", pattern(700000, 2)));
    ASSERT_TRUE(putFile(fs, "\\z", pattern(1536, 3)));
    ASSERT_TRUE(putFile(fs, "\\e", pattern(100, 4)));
}

// Members are destroyed in reverse order, so the store goes before the query and the file it was
// opened with. Declaring it earlier would leave it with dead objects while it closes.
struct Opened {
    cMemoryFile file;
    RecordingQuery query;
    std::unique_ptr<cTVArchiveStorage> store;
    std::map<std::string, std::vector<uint8_t>> files;
};

void open(Opened& o, int answer) {
    buildFiles(o.file);
    int rc = 0;
    o.query.answer = [answer](const std::string&) { return answer; };
    o.store = openWithQuery(o.file, &o.query, &rc);
    ASSERT_EQ(rc, 0);
    o.files = filesOf(*o.store->fileSystem);
    ASSERT_EQ(o.files.size(), 4u);
}

// Two clusters in use that no unit reaches: a -> b.
std::pair<uint32_t, uint32_t> injectLostChain(cTVArchiveStorage& store) {
    // The first cluster is allocated as the end of a chain, and appendCluster then links the
    // second behind it. No unit record is written for either, which is what makes the chain lost.
    uint32_t a = store.allocateCluster(COTEntry::kLast);
    uint32_t b = store.appendCluster(a);
    for (uint32_t c : {a, b}) {
        cClusterBlock block;
        fill(block, c, pattern(5000, c));
        EXPECT_EQ(store.writeClusterBlock(block, tvaCacheStoreNow, true), 0);
    }
    return {a, b};
}

TEST(LostClusters, ASoundArchiveAsksNothingAndChangesNothing) {
    Opened o;
    open(o, 1);
    // A full copy of the table, so that a change to any entry would show, not only a freed
    // cluster.
    COTTable table = o.store->archive.table;
    EXPECT_EQ(checkLostClusters(*o.store), TVA_OK);
    EXPECT_TRUE(o.query.asked.empty());
    EXPECT_EQ(o.store->archive.table, table);
}

TEST(LostClusters, LostChainIsFoundAndFreedOnOk) {
    Opened o;
    open(o, 1);
    auto [a, b] = injectLostChain(*o.store);
    EXPECT_EQ(checkLostClusters(*o.store), TVA_OK);
    char expected[64];
    // The start is printed in hexadecimal with at least four digits, so cluster 10 would read
    // 000A. A chain gets one question however many clusters it has.
    std::snprintf(expected, sizeof expected, "Chain length 2 starting from %04X.", a);
    ASSERT_EQ(o.query.asked.size(), 1u);
    EXPECT_NE(o.query.asked[0].message.find(expected), std::string::npos);
    EXPECT_EQ(o.query.asked[0].caption, "Lost cluster chain is detected.");
    EXPECT_EQ(o.query.asked[0].style, 1);
    EXPECT_FALSE(o.store->archive.table[a].inUse());
    EXPECT_FALSE(o.store->archive.table[b].inUse());
    EXPECT_EQ(filesOf(*o.store->fileSystem), o.files);
}

TEST(LostClusters, WithoutARealAnswerTheLostChainIsOnlyReported) {
    Opened o;
    open(o, 0);
    auto [a, b] = injectLostChain(*o.store);
    uint32_t lone = o.store->allocateCluster(COTEntry::kLast);
    EXPECT_EQ(checkLostClusters(*o.store), TVA_OK);
    EXPECT_EQ(o.query.asked.size(), 2u);  // each chain asked, none freed
    for (uint32_t c : {a, b, lone}) EXPECT_TRUE(o.store->archive.table[c].inUse());
}

TEST(LostClusters, OkToTheFirstChainFreesTheNextWithoutAQuestion) {
    Opened o;
    open(o, 1);
    injectLostChain(*o.store);
    // This is a second lost chain, one cluster long. It ends up free with only one question
    // recorded, so the OK for the first chain covered it.
    uint32_t lone = o.store->allocateCluster(COTEntry::kLast);
    EXPECT_EQ(checkLostClusters(*o.store), TVA_OK);
    EXPECT_EQ(o.query.asked.size(), 1u);
    EXPECT_FALSE(o.store->archive.table[lone].inUse());
}

TEST(LostClusters, CompactionFreesTheLostChainAndKeepsEveryFile) {
    Opened o;
    open(o, 1);
    injectLostChain(*o.store);
    const uint64_t dataSize = o.store->archive.signature.dataSize();
    ASSERT_EQ(Compact(*o.store), TVA_OK);
    EXPECT_LT(o.store->archive.signature.dataSize(), dataSize);
    // Closing the store first makes the comparison below run on what compaction left in the file,
    // not on tables still in memory.
    o.store.reset();
    int rc = 0;
    auto reopened = openStore(o.file, kPassword, true, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(filesOf(*reopened->fileSystem), o.files);
}

TEST(LostClusters, CrosslinkIsReportedAndWithoutAnAnswerNothingIsDeleted) {
    Opened o;
    open(o, 0);
    std::vector<uint32_t> x = chainOf(*o.store, u"x"), y = chainOf(*o.store, u"y");
    ASSERT_EQ(x.size(), 2u);
    ASSERT_EQ(y.size(), 2u);
    // The chains are now x[0], x[1] and y[0], y[1], x[1], so the cluster x[1] is reached from two
    // units.
    o.store->archive.table[y[1]].next = x[1];  // y's chain runs into x's tail
    EXPECT_EQ(checkLostClusters(*o.store), TVA_OK);
    ASSERT_TRUE(o.query.askedAbout("The following units have crosslinks\n 1) \\x\n 2) \\y\n"));
    EXPECT_EQ(o.query.asked.back().style, 3);
    EXPECT_EQ(listDirectory(*o.store->fileSystem, "\\").size(), 4u);
}

TEST(LostClusters, CrosslinkAnsweredNoDeletesTheSecondUnit) {
    Opened o;
    open(o, 7);
    std::vector<uint32_t> x = chainOf(*o.store, u"x"), y = chainOf(*o.store, u"y");
    o.store->archive.table[y[1]].next = x[1];
    // Deleting a unit turns the result from TVA_OK into TVA_EXISTS.
    EXPECT_EQ(checkLostClusters(*o.store), TVA_EXISTS);
    auto listed = listDirectory(*o.store->fileSystem, "\\");
    ASSERT_EQ(listed.size(), 3u);
    for (const auto& entry : listed) EXPECT_NE(entry.first, "y");
    // The shared cluster still belongs to x. Had the removal of y freed y's whole chain, the end
    // of x would be gone.
    EXPECT_EQ(readAll(*o.store->fileSystem, "\\x"), o.files["x"]);
}

TEST(LostClusters, MissingBodyIsReportedWithItsSizeAndKeptWithoutAnAnswer) {
    Opened o;
    open(o, 0);
    std::vector<uint32_t> z = chainOf(*o.store, u"z");
    ASSERT_EQ(z.size(), 1u);
    // The table now calls the cluster unused while the unit record still points to it.
    o.store->archive.table[z[0]] = COTEntry{};
    EXPECT_EQ(checkLostClusters(*o.store), TVA_OK);
    char expected[200];
    // The cluster is printed in decimal here, unlike in the lost chain message. The size is 1536 /
    // 1024 = 1.5, shown as 1.50 KB.
    std::snprintf(expected, sizeof expected,
                  "file body was not found inside the archive.\nUnit info:\n Name '\\z'\n Cluster %d, size 1.50 KB.",
                  static_cast<int>(z[0]));
    ASSERT_EQ(o.query.asked.size(), 1u);
    EXPECT_NE(o.query.asked[0].message.find(expected), std::string::npos);
    EXPECT_EQ(o.query.asked[0].caption, "TVArchive");
    EXPECT_EQ(o.query.asked[0].style, 35);
    EXPECT_EQ(listDirectory(*o.store->fileSystem, "\\").size(), 4u);
}

TEST(LostClusters, ChainPastTheTableEndsAtTheClusterBeforeOnOk) {
    Opened o;
    open(o, 1);
    std::vector<uint32_t> y = chainOf(*o.store, u"y");
    const uint32_t n = static_cast<uint32_t>(o.store->archive.table.size());
    // Valid cluster numbers run from 0 to n - 1, so n + 5 must be caught before it is used as an
    // index into the table.
    o.store->archive.table[y[0]].next = n + 5;
    EXPECT_EQ(checkLostClusters(*o.store), TVA_OK);
    EXPECT_TRUE(o.query.askedAbout("contents a next cluster"));
    EXPECT_EQ(o.store->archive.table[y[0]].next, COTEntry::kLast);
    // y's second cluster lost its way in: found as a lost chain and freed.
    EXPECT_FALSE(o.store->archive.table[y[1]].inUse());
}

TEST(LostClusters, CancelEndsTheCheckBeforeAnythingIsFreed) {
    Opened o;
    open(o, 2);
    auto [a, b] = injectLostChain(*o.store);
    EXPECT_EQ(checkLostClusters(*o.store), TVA_STOPPED);
    EXPECT_TRUE(o.store->archive.table[a].inUse());
    EXPECT_TRUE(o.store->archive.table[b].inUse());
}

TEST(SizeText, BytesKilobytesAndLargerUnits) {
    // Sizes that are not whole get three digits, cut and not rounded: 11240 / 1024 is 10.97 and
    // gives 10.9. Whole values such as 1024 get no decimals. The ull suffix is needed because 3 <<
    // 30 does not fit into a 32-bit int.
    const std::pair<uint64_t, const char*> cases[] = {
        {100, "100 B"},    {1023, "1023 B"},     {1024, "1 KB"},
        {1536, "1.50 KB"}, {20992, "20.5 KB"},   {11240, "10.9 KB"},
        {1048576, "1 MB"}, {3ull << 30, "3 GB"}, {(5ull << 40) + (1ull << 39), "5.50 TB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(formatSizeText(bytes), text) << bytes;
}

}  // namespace
