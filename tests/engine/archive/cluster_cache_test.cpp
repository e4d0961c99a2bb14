/*
 * Exercises the cache that sits between the archive and its cluster blocks: which slot a new block
 * takes, when changed blocks are written, and in what order. Each block has a kind, directory or
 * file data, and a stamp that grows with use, and both decide what is replaced. The tests fill the
 * slots in cluster order, so cluster c lies in slot c - 1, and then put one block more and look at
 * the slots, the file and the table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/archive/cluster_cache.h"
#include "engine/archive/tva_result.h"
#include "tests/engine/archive/archive_fixture.h"

using namespace archive_test;

namespace {

class ClusterCacheTest : public ::testing::Test {
protected:
    // The stamp counter belongs to the class and outlives a single cache, so it is set back to 0
    // to keep one test's stamps from affecting the next.
    void SetUp() override {
        createArchive(archive, file, 2);
        cClusterCache::setSequence(0);
    }

    // Puts a block of the cluster into the cache as the kind, dirty or clean.
    void put(uint32_t cluster, uint32_t kind, bool dirty) {
        // The table must have an entry for the cluster before it can be marked as taken and later
        // receive an offset and length.
        ASSERT_TRUE(growCOTTable(archive.table, cluster));
        archive.table[cluster].next = COTEntry::kLast;  // taken, as the allocator leaves it
        cClusterBlock block;
        fill(block, cluster, std::vector<uint8_t>(64, static_cast<uint8_t>(cluster)));
        block.pendingWrite = dirty;
        ASSERT_EQ(cache.writeToCache(block, kind), 0);
    }

    std::vector<uint32_t> cachedClusters() const {
        std::vector<uint32_t> clusters;
        for (uint32_t i = 0; i < cClusterCache::kSlots; ++i) clusters.push_back(cache.slot(i).number);
        return clusters;
    }

    bool anyDirty() const {
        for (uint32_t i = 0; i < cClusterCache::kSlots; ++i)
            if (cache.slot(i).pendingWrite) return true;
        return false;
    }

    // The order matters: the cache is built on the archive, so it is declared after it and
    // destroyed before it.
    cMemoryFile file;
    cTVArchive archive;
    cClusterCache cache{archive, nullptr};
};

TEST_F(ClusterCacheTest, CleanDirectoryBlocksKeepTheirSlotsAgainstFileDataButNotAgainstANewerDirectoryBlock) {
    for (uint32_t c = 1; c <= 50; ++c) put(c, tvaCacheDirectory, false);
    std::vector<uint32_t> before = cachedClusters();
    put(100, tvaCacheFileData, false);
    // A clean file block that finds only directory blocks is simply not kept, so the slots stay as
    // they were.
    EXPECT_EQ(cachedClusters(), before);
    put(101, tvaCacheDirectory, false);
    std::vector<uint32_t> after = cachedClusters();
    EXPECT_EQ(after[0], 101u);  // cluster 1 had the smallest stamp
    EXPECT_TRUE(std::equal(after.begin() + 1, after.end(), before.begin() + 1));
}

TEST_F(ClusterCacheTest, FullOfChangesAllAreWrittenInOneListFileDataFirstOldestFirst) {
    // Slots alternate directory blocks and file data; all changed.
    for (uint32_t c = 1; c <= 50; ++c) put(c, c % 2 ? tvaCacheDirectory : tvaCacheFileData, true);
    int writesBefore = file.writesDone();
    put(200, tvaCacheFileData, true);
    EXPECT_FALSE(anyDirty());
    EXPECT_GT(file.writesDone(), writesBefore);
    // Written order shows in the data offsets: file data (even clusters, then
    // the new block) before directory blocks (odd clusters), each by age.
    std::vector<uint32_t> order;
    // The expected order is 2, 4, ... 50, 200, 1, 3, ... 49. Each block written later must lie at
    // a higher offset than the one before it.
    for (uint32_t c = 2; c <= 50; c += 2) order.push_back(c);
    order.push_back(200);
    for (uint32_t c = 1; c <= 49; c += 2) order.push_back(c);
    for (size_t i = 1; i < order.size(); ++i)
        EXPECT_LT(archive.table[order[i - 1]].offset, archive.table[order[i]].offset) << order[i];
    // The new block took the file-data slot with the smallest stamp: cluster 2's.
    EXPECT_EQ(cachedClusters()[1], 200u);
}

TEST_F(ClusterCacheTest, FullOfChangedDirectoryBlocksANewFileBlockIsStoredNotCachedANewDirectoryBlockIsCached) {
    for (uint32_t c = 1; c <= 50; ++c) put(c, tvaCacheDirectory, true);
    std::vector<uint32_t> before = cachedClusters();
    // The file block can't push out a directory block, so it goes straight to the archive, and its
    // table entry gets a length. The waiting directory blocks are written too, which leaves them
    // clean but still cached.
    put(300, tvaCacheFileData, true);
    EXPECT_EQ(cachedClusters(), before);
    EXPECT_FALSE(anyDirty());
    EXPECT_GT(archive.table[300].length, 0u);
    put(301, tvaCacheDirectory, true);
    EXPECT_EQ(cachedClusters()[0], 301u);
}

TEST_F(ClusterCacheTest, RemovingAChangedClusterDropsItUnwritten) {
    put(7, tvaCacheFileData, true);
    size_t size = file.bytes.size();
    EXPECT_TRUE(cache.removeFromCache(7));
    EXPECT_EQ(cache.findCachedCluster(7), nullptr);
    // With the only changed block removed, the flush has nothing to write and the file keeps its
    // size.
    EXPECT_EQ(cache.flushAll(nullptr, 0), 0);
    EXPECT_EQ(file.bytes.size(), size);
    EXPECT_FALSE(cache.removeFromCache(7));
}

TEST_F(ClusterCacheTest, RewritingACachedClusterReplacesItsImageWithANewStamp) {
    put(5, tvaCacheFileData, false);
    put(6, tvaCacheFileData, false);
    // The stamp is copied because the same slot is overwritten below, and a pointer to it would
    // show only the new value.
    uint32_t stamp = cache.findCachedCluster(5)->stamp;
    cClusterBlock block;
    fill(block, 5, std::vector<uint8_t>(10, 0xAB));
    ASSERT_EQ(cache.writeToCache(block, tvaCacheFileData), 0);
    const cCacheUnit* slot = cache.findCachedCluster(5);
    EXPECT_GT(slot->stamp, stamp);
    EXPECT_EQ(slot->data.length(), 10);
    EXPECT_TRUE(slot->pendingWrite);
    // The cached copy now carries the pending write and the caller's block no longer does, so the
    // same change isn't due twice.
    EXPECT_FALSE(block.pendingWrite);
    cClusterBlock read;
    read.number = 5;
    ASSERT_EQ(cache.ReadFromCache(read), 0);
    EXPECT_EQ(read.data.data()[0], 0xAB);
    read.number = 99;
    EXPECT_EQ(cache.ReadFromCache(read), TVA_NOT_CACHED);
}

TEST_F(ClusterCacheTest, SequenceCounterWrapsToZeroStampsAndRestartsAtOne) {
    put(1, tvaCacheFileData, false);
    // At the top of its range the counter can't give a larger stamp. The blocks already cached
    // drop to 0, the new one gets 0 as well, and counting goes on from 1, so later blocks still
    // look newer.
    cClusterCache::setSequence(0xFFFFFFFF);
    put(2, tvaCacheFileData, false);
    EXPECT_EQ(cache.findCachedCluster(1)->stamp, 0u);
    EXPECT_EQ(cache.findCachedCluster(2)->stamp, 0u);
    EXPECT_EQ(cClusterCache::sequence(), 1u);
}

}  // namespace
