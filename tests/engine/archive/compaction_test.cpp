#include <gtest/gtest.h>

#include "engine/archive/compact.h"
#include "engine/archive/tva_result.h"
#include "tests/engine/archive/archive_fixture.h"
#include "tests/engine/archive/maintenance_fixture.h"

using namespace archive_test;

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint32_t kClusterBytes = 524288;

uint64_t storedBytes(cTVArchiveStorage& store, const std::vector<std::string>& files, bool withRoot) {
    store.cache->flushAll(nullptr, 0);
    uint64_t sum = withRoot ? store.archive.table[0].length : 0;
    for (const std::string& name : files) {
        std::u16string wide;
        toUnitText(name.c_str(), wide);
        for (uint32_t c : chainOf(store, wide)) sum += store.archive.table[c].length;
    }
    return sum;
}

// Lays the stored blocks of an archive out anew: every block with stored
// bytes at its place in placement, the table behind the data area.
void relocate(cMemoryFile& file, cMemoryFile& laid, const std::map<uint32_t, uint64_t>& placement, uint64_t dataSize) {
    int rc = 0;
    auto store = openStore(file, kPassword, true, &rc);
    ASSERT_EQ(rc, 0);
    cTVArchive& archive = store->archive;
    const uint64_t d = archive.signature.dataStart();
    laid.bytes.assign(file.bytes.begin(), file.bytes.begin() + static_cast<int64_t>(d));
    laid.bytes.resize(d + dataSize);
    for (uint32_t c = 0; c < archive.table.size(); ++c) {
        COTEntry& entry = archive.table[c];
        if (!entry.inUse() || entry.length == 0) continue;
        ASSERT_TRUE(placement.count(c)) << c;
        std::copy_n(file.bytes.begin() + static_cast<int64_t>(d + entry.offset), entry.length,
                    laid.bytes.begin() + static_cast<int64_t>(d + placement.at(c)));
        entry.offset = placement.at(c);
    }
    std::vector<uint8_t> package;
    uint64_t signatureAt = 0;
    ASSERT_EQ(prepareCOTBufferWithSig(archive, archive.table, package, dataSize, &signatureAt), 0);
    laid.bytes.insert(laid.bytes.end(), package.begin(), package.begin() + static_cast<int64_t>(signatureAt));
    std::copy_n(package.begin() + static_cast<int64_t>(signatureAt), EYE_CATCH_BLOCK::kSize,
                laid.bytes.begin() + archive.signature.position());
}

struct Range {
    uint64_t start, size;
    std::vector<std::string> files;
};

// Writes files of random bytes whose stored blocks add up to each range
// exactly (the first range also holds the root directory's block), then lays
// the blocks out at the ranges and stores the table behind the last one.
void buildRanges(cMemoryFile& laid, Range (&ranges)[3], uint64_t dataSize,
                 std::map<std::string, std::vector<uint8_t>>& expected) {
    cMemoryFile file;
    {
        auto store = createStore(file);
        iFileSystem& fs = *store->fileSystem;
        uint32_t seed = 1;
        for (int ri : {1, 2, 0}) {  // the first range last: every file changes the root's block
            Range& r = ranges[ri];
            bool root = ri == 0;
            while (r.size - storedBytes(*store, r.files, root) > 600000) {
                std::string name = "r" + std::to_string(ri) + "_" + std::to_string(r.files.size());
                expected[name] = bytesOf(kClusterBytes, seed++);
                ASSERT_TRUE(putFile(fs, "\\" + name, expected[name]));
                r.files.push_back(name);
            }
            std::string filler = "r" + std::to_string(ri) + "_fill";
            int64_t length = static_cast<int64_t>(r.size - storedBytes(*store, r.files, root)) - 64;
            r.files.push_back(filler);
            for (int attempt = 0; attempt < 40; ++attempt) {
                fs.deleteFile(("\\" + filler).c_str());
                expected[filler] = bytesOf(static_cast<size_t>(length), seed);
                ASSERT_TRUE(putFile(fs, "\\" + filler, expected[filler]));
                int64_t diff = static_cast<int64_t>(r.size) - static_cast<int64_t>(storedBytes(*store, r.files, root));
                if (diff == 0) break;
                length += diff != 0 && attempt > 20 ? diff + 1 : diff;
            }
            ASSERT_EQ(storedBytes(*store, r.files, root), r.size);
        }
    }
    int rc = 0;
    auto store = openStore(file, kPassword, true, &rc);
    ASSERT_EQ(rc, 0);
    std::map<uint32_t, uint64_t> placement;
    for (int ri = 0; ri < 3; ++ri) {
        std::vector<uint32_t> clusters;
        if (ri == 0) clusters.push_back(0);
        for (const std::string& name : ranges[ri].files) {
            std::u16string wide;
            toUnitText(name.c_str(), wide);
            for (uint32_t c : chainOf(*store, wide)) clusters.push_back(c);
        }
        uint64_t at = ranges[ri].start;
        for (uint32_t c : clusters) {
            placement[c] = at;
            at += store->archive.table[c].length;
        }
        ASSERT_EQ(at, ranges[ri].start + ranges[ri].size);
    }
    relocate(file, laid, placement, dataSize);
}

TEST(Compaction, UsedRangesAcrossTwoSegmentsPackIntoTwentySixMiB) {
    Range ranges[3] = {{0, 10 * kMiB, {}}, {12 * kMiB, 8 * kMiB, {}}, {32 * kMiB, 8 * kMiB, {}}};
    std::map<std::string, std::vector<uint8_t>> expected;
    cMemoryFile laid;
    buildRanges(laid, ranges, 40 * kMiB, expected);
    if (HasFatalFailure()) return;

    int rc = 0;
    auto store = openStore(laid, kPassword, false, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(store->archive.signature.dataSize(), 40 * kMiB);
    ASSERT_EQ(Compact(*store), TVA_OK);
    const EYE_CATCH_BLOCK& s = store->archive.signature;
    EXPECT_EQ(s.dataSize(), 26 * kMiB);
    EXPECT_EQ(laid.bytes.size(), s.dataStart() + s.dataSize() + s.cotSize() + store->archive.extendedKeyBlock.length());
    EXPECT_TRUE(store->compacted);
    EXPECT_FALSE(store->archive.modified);
    store.reset();

    cMemoryFile copy;
    copy.bytes = laid.bytes;
    auto reopened = openStore(copy, kPassword, true, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(filesOf(*reopened->fileSystem), expected);
}

// An archive with dead space between its blocks: files written, some
// deleted and one rewritten.
void buildWithHoles(cMemoryFile& file, bool compactOnClose = false) {
    auto store = createStore(file);
    iFileSystem& fs = *store->fileSystem;
    for (uint32_t i = 0; i < 8; ++i)
        ASSERT_TRUE(putFile(fs, "\\f" + std::to_string(i), pattern(3000 + i * 90000, i + 1)));
    ASSERT_EQ(fs.deleteFile("\\f1"), 0);
    ASSERT_EQ(fs.deleteFile("\\f4"), 0);
    ASSERT_TRUE(putFile(fs, "\\f2", pattern(70000, 99)));
    // Every change is saved by now; closing as unchanged keeps the holes for the tests.
    if (!compactOnClose) store->setFlag(false);
}

TEST(Compaction, ClosingAChangedArchiveGivesTheDeadSpaceBack) {
    cMemoryFile file;
    buildWithHoles(file, true);
    if (HasFatalFailure()) return;
    int rc = 0;
    auto store = openStore(file, kPassword, true, &rc);
    ASSERT_EQ(rc, 0);
    uint64_t usedBytes = 0;
    for (const COTEntry& entry : store->archive.table)
        if (entry.inUse()) usedBytes += entry.length;
    EXPECT_EQ(store->archive.signature.dataSize(), usedBytes);
    EXPECT_EQ(filesOf(*store->fileSystem).size(), 6u);
}

// The same files laid out over two segments, with holes between the blocks
// of each: packing moves blocks inside both segments, filling the first
// segment's tail moves the second segment's blocks.
void spreadOverTwoSegments(cMemoryFile& file, cMemoryFile& laid) {
    int rc = 0;
    auto store = openStore(file, kPassword, true, &rc);
    ASSERT_EQ(rc, 0);
    std::vector<uint32_t> stored;
    for (uint32_t c = 0; c < store->archive.table.size(); ++c)
        if (store->archive.table[c].inUse() && store->archive.table[c].length > 0) stored.push_back(c);
    std::map<uint32_t, uint64_t> placement;
    uint64_t at = 4096;
    for (size_t i = 0; i < stored.size(); ++i) {
        if (i == stored.size() / 2) at = 32 * kMiB + 8192;
        placement[stored[i]] = at;
        at += store->archive.table[stored[i]].length + 4096;
    }
    store.reset();
    relocate(file, laid, placement, at);
}

void buildTwoSegments(cMemoryFile& laid) {
    cMemoryFile file;
    buildWithHoles(file);
    spreadOverTwoSegments(file, laid);
}

TEST(Compaction, DeadSpaceIsGivenBackAndASecondRunMovesNothing) {
    cMemoryFile file;
    buildWithHoles(file);
    int rc = 0;
    auto before = openStore(file, kPassword, true, &rc);
    ASSERT_EQ(rc, 0);
    auto expected = filesOf(*before->fileSystem);
    uint64_t usedBytes = 0;
    for (const COTEntry& entry : before->archive.table)
        if (entry.inUse()) usedBytes += entry.length;
    ASSERT_GT(before->archive.signature.dataSize(), usedBytes);
    before.reset();

    auto store = openStore(file, kPassword, false, &rc);
    ASSERT_EQ(Compact(*store), TVA_OK);
    EXPECT_EQ(store->archive.signature.dataSize(), usedBytes);
    const int writes = file.writesDone();
    const std::vector<uint8_t> packed = file.bytes;
    ASSERT_EQ(Compact(*store), TVA_OK);
    EXPECT_EQ(store->archive.signature.dataSize(), usedBytes);
    EXPECT_LE(file.writesDone() - writes, 3);  // the table alone
    store.reset();
    auto reopened = openStore(file, kPassword, true, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(filesOf(*reopened->fileSystem), expected);
}

// Stops the compaction after its k-th write (the next one torn or lost) for
// k = 0, step, 2 step ...: the archive reopens with every file's bytes
// unchanged.
void checkStopsAfterWrites(const cMemoryFile& original, int step, std::vector<uint64_t> torns, size_t files = 6,
                           int (*compact)(cTVArchiveStorage&) = Compact) {
    int rc = 0;
    std::map<std::string, std::vector<uint8_t>> expected;
    int writes = 0;
    {
        cMemoryFile probe;
        probe.bytes = original.bytes;
        auto store = openStore(probe, kPassword, false, &rc);
        expected = filesOf(*store->fileSystem);
        ASSERT_EQ(expected.size(), files);
        int start = probe.writesDone();
        ASSERT_EQ(compact(*store), TVA_OK);
        writes = probe.writesDone() - start;
        ASSERT_GT(writes, 8);
    }
    for (int k = 0; k <= writes; k += step) {
        for (uint64_t torn : torns) {
            SCOPED_TRACE(testing::Message() << "stop after write " << k << ", next torn at " << torn);
            cMemoryFile file;
            file.bytes = original.bytes;
            {
                auto store = openStore(file, kPassword, false, &rc);
                ASSERT_EQ(rc, 0);
                file.stopAfterWrites(file.writesDone() + k, torn);
                compact(*store);
                store->archive.readOnly = true;  // the process is gone: nothing more is written
            }
            auto reopened = openStore(file, kPassword, true, &rc);
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(filesOf(*reopened->fileSystem), expected);
        }
    }
}

TEST(Compaction, StopAfterAnyWriteLeavesEveryFileReadable) {
    cMemoryFile original;
    buildWithHoles(original);
    checkStopsAfterWrites(original, 1, {0, 100});
}

// Over two segments the copies are large: a spread of stops.
TEST(Compaction, StopsAcrossTwoSegmentsLeaveEveryFileReadable) {
    cMemoryFile original;
    buildTwoSegments(original);
    if (HasFatalFailure()) return;
    checkStopsAfterWrites(original, 4, {100});
}

// Asks to stop when the clusters begin to move.
class StoppingQuery : public RecordingQuery {
public:
    uint8_t stop = 0;
    StoppingQuery() { useStopFlag(&stop); }
    void reportStepStart(const char* text) override {
        if (std::string(text) == "Move clusters") stop = 1;
    }
};

TEST(Compaction, StopRequestEndsBeforeTheNextMove) {
    cMemoryFile file;
    buildWithHoles(file);
    int rc = 0;
    StoppingQuery query;
    auto store = openWithQuery(file, &query, &rc);
    ASSERT_EQ(rc, 0);
    auto expected = filesOf(*store->fileSystem);
    const uint64_t dataSize = store->archive.signature.dataSize();
    EXPECT_EQ(Compact(*store), TVA_STOPPED);
    EXPECT_FALSE(store->compacted);
    EXPECT_EQ(store->archive.signature.dataSize(), dataSize);  // dead space counted until the next run
    store->archive.readOnly = true;
    store.reset();
    cMemoryFile copy;
    copy.bytes = file.bytes;
    auto reopened = openStore(copy, kPassword, true, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(filesOf(*reopened->fileSystem), expected);
}

// Many small files, a third deleted and some rewritten, their blocks laid
// out over two segments with a hole behind each.
void buildManyHoles(cMemoryFile& laid) {
    cMemoryFile file;
    auto store = createStore(file);
    iFileSystem& fs = *store->fileSystem;
    for (uint32_t i = 0; i < 60; ++i)
        ASSERT_TRUE(putFile(fs, "\\s" + std::to_string(i), pattern(2000 + i * 700, i + 1)));
    for (uint32_t i = 0; i < 60; i += 3) ASSERT_EQ(fs.deleteFile(("\\s" + std::to_string(i)).c_str()), 0);
    for (uint32_t i = 1; i < 60; i += 5) ASSERT_TRUE(putFile(fs, "\\s" + std::to_string(i), pattern(900 + i, i)));
    store->setFlag(false);
    store.reset();
    spreadOverTwoSegments(file, laid);
}

constexpr uint64_t kSmallBatchBytes = 16 * 1024;

// Compact with batches of a few blocks, so that later batches cover the old
// places of blocks that earlier ones moved.
int compactInSmallBatches(cTVArchiveStorage& store) {
    cBusiedSpaceList list;
    cCompactionPlan plan;
    if (int rc = createBusiedSpaceList(store.archive, list, nullptr, nullptr)) return rc;
    if (int rc = planCompaction(store.archive.table, list, plan)) return rc;
    if (int rc = movePlannedClusters(store, plan.moves, kSmallBatchBytes)) return rc;
    return SaveCOT(store.archive, plan.dataSize);
}

TEST(Compaction, StopsAfterWritesOfSmallBatchesLeaveEveryFileReadable) {
    cMemoryFile original;
    buildManyHoles(original);
    if (HasFatalFailure()) return;
    checkStopsAfterWrites(original, 9, {0, 100}, 44, compactInSmallBatches);
}

// Asks to stop when the given batch of moves begins.
class StopAtBatch : public RecordingQuery {
public:
    uint8_t stop = 0;
    std::string batch;
    explicit StopAtBatch(int k) : batch("Compacting space unit " + std::to_string(k)) { useStopFlag(&stop); }
    void reportStepEnd(const char* text) override {
        if (batch == text) stop = 1;
    }
};

// Holes in two segments, moved in batches of a few blocks and stopped after
// some of them: each stop leaves the files as they were, and the archive
// opens and compacts to the end.
TEST(Compaction, SmallBatchesStoppedMidWayLeaveEveryFileReadable) {
    cMemoryFile original;
    buildManyHoles(original);
    if (HasFatalFailure()) return;
    int rc = 0;
    std::map<std::string, std::vector<uint8_t>> expected;
    uint64_t usedBytes = 0;
    size_t moves = 0;
    {
        cMemoryFile copy;
        copy.bytes = original.bytes;
        auto store = openStore(copy, kPassword, true, &rc);
        ASSERT_EQ(rc, 0);
        expected = filesOf(*store->fileSystem);
        ASSERT_EQ(expected.size(), 44u);  // four deleted ones written again
        for (const COTEntry& entry : store->archive.table)
            if (entry.inUse()) usedBytes += entry.length;
        cBusiedSpaceList list;
        ASSERT_EQ(createBusiedSpaceList(store->archive, list, nullptr, nullptr), 0);
        cCompactionPlan plan;
        ASSERT_EQ(planCompaction(store->archive.table, list, plan), 0);
        EXPECT_EQ(plan.dataSize, usedBytes);  // everything fits into the first segment
        moves = plan.moves.size();
        ASSERT_GT(moves, 20u);
    }
    for (int stopAt : {0, 1, 2, 5, 9, 1000}) {
        SCOPED_TRACE(testing::Message() << "stop at batch " << stopAt);
        cMemoryFile file;
        file.bytes = original.bytes;
        {
            StopAtBatch query(stopAt);
            auto store = openWithQuery(file, &query, &rc);
            ASSERT_EQ(rc, 0);
            cBusiedSpaceList list;
            ASSERT_EQ(createBusiedSpaceList(store->archive, list, nullptr, nullptr), 0);
            cCompactionPlan plan;
            ASSERT_EQ(planCompaction(store->archive.table, list, plan), 0);
            EXPECT_EQ(movePlannedClusters(*store, plan.moves, kSmallBatchBytes), stopAt == 1000 ? TVA_OK : TVA_STOPPED);
            EXPECT_EQ(filesOf(*store->fileSystem), expected);
            store->archive.readOnly = true;  // closed as it stands
        }
        cMemoryFile copy;
        copy.bytes = file.bytes;
        auto reopened = openStore(copy, kPassword, true, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(filesOf(*reopened->fileSystem), expected);
        reopened.reset();

        auto store = openStore(file, kPassword, false, &rc);
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(Compact(*store), TVA_OK);
        // Directory blocks written again since may differ in size: the
        // blocks in use now fill the data area exactly.
        uint64_t used = 0;
        for (const COTEntry& entry : store->archive.table)
            if (entry.inUse()) used += entry.length;
        EXPECT_EQ(store->archive.signature.dataSize(), used);
        store.reset();
        reopened = openStore(file, kPassword, true, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(filesOf(*reopened->fileSystem), expected);
    }
}

TEST(Compaction, OverlappingBlocksAreReportedAndNothingMovesWithoutAnAnswer) {
    cMemoryFile file;
    buildWithHoles(file);
    int rc = 0;
    RecordingQuery query;
    auto store = openWithQuery(file, &query, &rc);
    ASSERT_EQ(rc, 0);
    auto expected = filesOf(*store->fileSystem);
    std::vector<uint32_t> a = chainOf(*store, u"f3"), b = chainOf(*store, u"f5");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    COTEntry& shifted = store->archive.table[b[0]];
    shifted.offset = store->archive.table[a[0]].offset + 16;  // claims bytes of f3's block
    const int start = file.writesDone();
    EXPECT_EQ(Compact(*store), TVA_NO_MEMORY);
    EXPECT_TRUE(query.askedAbout("Crosslinked objects detected."));
    EXPECT_TRUE(query.askedAbout("'\\f3'") && query.askedAbout("'\\f5'"));
    EXPECT_EQ(file.writesDone(), start);
    EXPECT_EQ(listDirectory(*store->fileSystem, "\\").size(), expected.size());
}

}  // namespace
