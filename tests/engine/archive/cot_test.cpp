/*
 * Runs the archive's cluster writer, table reader and piecewise compressor against an in-memory
 * file and compares the outcome with known contents. Most tests create an archive, store clusters
 * through one helper, then reopen the bytes as a second archive, so what is checked comes from the
 * file and not from the writer's own table. Independent decoders, plain zlib and a reference
 * cipher, confirm the stored form itself. The remaining tests damage headers, links or reads and
 * expect an error, or count writes and check where a block lands.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "engine/archive/block_crypt.h"
#include "engine/archive/data_blocks.h"
#include "engine/archive/signature_io.h"
#include "engine/archive/zlib_codec.h"
#include "tests/engine/archive/archive_fixture.h"
#include "tests/engine/archive/gcrypt_reference.h"

namespace {

using namespace archive_test;
using Bytes = std::vector<uint8_t>;

// A failed read is recorded but does not stop the test; the function then returns whatever the
// block holds, so a content comparison may fail as well.
Bytes contentsOf(cTVArchive& archive, uint32_t cluster) {
    cClusterBlock block;
    block.number = cluster;
    EXPECT_EQ(readCluster(archive, block), TVA_OK);
    return Bytes(block.data.data(), block.data.data() + block.data.length());
}

// Allocates the clusters as one chain and stores the contents.
void store(cTVArchive& archive, const std::vector<std::pair<uint32_t, Bytes>>& clusters) {
    // Sized once and never grown: the pointers gathered in the loop point into this vector, and a
    // reallocation would leave them dangling.
    std::vector<cClusterBlock> blocks(clusters.size());
    std::vector<cClusterBlock*> changed;
    for (size_t i = 0; i < clusters.size(); ++i) {
        growCOTTable(archive.table, clusters[i].first);
        // Only a free entry is given an end mark. An entry in use keeps its link, so storing a
        // cluster a second time does not cut its chain.
        if (!archive.table[clusters[i].first].inUse()) archive.table[clusters[i].first].next = COTEntry::kLast;
        fill(blocks[i], clusters[i].first, clusters[i].second);
        changed.push_back(&blocks[i]);
    }
    // A fatal failure here leaves only this helper; the calling test goes on with its next
    // statement.
    ASSERT_EQ(writeClusterListToFileTail(archive, changed.data(), static_cast<uint32_t>(changed.size()), nullptr),
              TVA_OK);
    for (const cClusterBlock& b : blocks) EXPECT_FALSE(b.pendingWrite);
}

// The offset where a finished archive has to end: start of data, then the data area, the table
// block and the extended key block, in that order. A file longer than this still carries bytes of
// an unfinished update or a leftover copy.
uint64_t packageEnd(const cTVArchive& archive) {
    const EYE_CATCH_BLOCK& s = archive.signature;
    return s.dataStart() + s.dataSize() + s.cotSize() + static_cast<uint64_t>(archive.extendedKeyBlock.length());
}

// The parameter is the archive version. The archive works on the file through a pointer, so the
// file is declared first and is thus destroyed last.
class ClusterTable : public ::testing::TestWithParam<uint8_t> {
protected:
    void SetUp() override { createArchive(archive, file, GetParam()); }
    cMemoryFile file;
    cTVArchive archive;
};

TEST_P(ClusterTable, StoredClustersReadBackAfterReopening) {
    store(archive, {{0, pattern(700, 1)}, {1, pattern(kTvaMaxClusterBytes, 2)}, {2, pattern(10, 3)}});
    // Cluster 1 shrinks from the largest size to 900 bytes and cluster 3 is new, while 0 and 2 are
    // left out and must survive from the first update.
    store(archive, {{1, pattern(900, 4)}, {3, pattern(20000, 5)}});
    EXPECT_EQ(file.bytes.size(), packageEnd(archive));
    // Once an update is complete the head alone describes the archive, so looking for a signature
    // at the end of the file has to fail.
    EXPECT_EQ(readSigAtTail(&file, nullptr, nullptr, nullptr), TVA_BAD_STATE);

    int rc = 0;
    auto opened = reopen(file, &rc);
    ASSERT_EQ(rc, TVA_OK);
    EXPECT_EQ(opened->table, archive.table);
    EXPECT_EQ(contentsOf(*opened, 0), pattern(700, 1));
    EXPECT_EQ(contentsOf(*opened, 1), pattern(900, 4));
    EXPECT_EQ(contentsOf(*opened, 2), pattern(10, 3));
    EXPECT_EQ(contentsOf(*opened, 3), pattern(20000, 5));
}

TEST_P(ClusterTable, OnlyEntriesUpToTheLastInUseAreStoredAndFreeOnesAreZero) {
    // Growing for cluster 0 must yield at least six entries, because entry 5 is assigned right
    // after.
    growCOTTable(archive.table, 0);
    archive.table[5] = {0, 77, 88};  // free, but not zero
    store(archive, {{0, pattern(100, 1)}});
    int rc = 0;
    auto opened = reopen(file, &rc);
    ASSERT_EQ(rc, TVA_OK);
    // Entry 5 has a next of 0 and so counts as free despite its offset and length. The last entry
    // in use is 0, which leaves one entry to store.
    EXPECT_EQ(opened->table.size(), 1u);

    store(archive, {{3, pattern(100, 2)}});
    opened = reopen(file, &rc);
    ASSERT_EQ(rc, TVA_OK);
    ASSERT_EQ(opened->table.size(), 4u);
    EXPECT_EQ(opened->table[1], COTEntry{});
    EXPECT_EQ(opened->table[2], COTEntry{});

    // The table block itself, decoded with libgcrypt and zlib.
    const EYE_CATCH_BLOCK& s = archive.signature;
    // The table block starts right where the data area ends.
    auto at = file.bytes.begin() + static_cast<int64_t>(s.dataStart() + s.dataSize());
    Bytes plain = decryptArchiveCbc(testKey(), 0, Bytes(at, at + s.cotSize()));
    // The block opens with the unpacked table size, here 4 entries of 16 bytes = 64, followed by
    // the length of the whole stored block.
    EXPECT_EQ(load_le32(plain.data()), 64u);
    EXPECT_EQ(load_le32(plain.data() + 4), s.cotSize());
    // Byte 8 holds the header length, which is where the zlib stream begins.
    uint8_t g = plain[8];
    EXPECT_EQ(plain.size() % 16, 0u);
    Bytes entries(64);
    uLongf n = entries.size();
    ASSERT_EQ(uncompress(entries.data(), &n, plain.data() + g, plain.size() - g), Z_OK);
    // Entry 3 starts at 3 * 16 = 48.
    EXPECT_EQ(loadCOTEntry(entries.data() + 48), archive.table[3]);
}

INSTANTIATE_TEST_SUITE_P(Versions, ClusterTable, ::testing::Values(1, 2),
                         [](const auto& info) { return "V" + std::to_string(info.param); });

// Table-like bytes: 16-byte entries of chains and growing offsets.
Bytes tableBytes(size_t entries, uint32_t seed) {
    Bytes bytes(entries * COTEntry::kStoredSize);
    uint64_t offset = 0;
    for (size_t i = 0; i < entries; ++i) {
        // Lengths cycle through 336, 352 and 368. Seed 0 starts with 336, seed 1 with 352, so the
        // two seeds differ from the first entry on, and the summed offsets differ too.
        uint32_t length = 336 + 16 * ((i * 7 + seed) % 3);
        storeCOTEntry(bytes.data() + i * COTEntry::kStoredSize,
                      {i % 97 == 96 ? COTEntry::kLast : static_cast<uint32_t>(i + 2), offset, length});
        offset += length;
    }
    return bytes;
}

// What plain zlib inflates from a stream; fails the test on any error.
Bytes inflated(const Bytes& stream, size_t expected) {
    // The spare byte lets a stream that inflates to more than expected show up as a size mismatch,
    // and keeps the buffer from being empty when nothing is expected.
    Bytes out(expected + 1);
    uLongf n = out.size();
    EXPECT_EQ(uncompress(out.data(), &n, stream.data(), stream.size()), Z_OK);
    out.resize(n);
    return out;
}

TEST(PiecewiseDeflate, ReusedAcrossChangesInflatesLikeASingleCallDeflate) {
    constexpr size_t P = cPiecewiseDeflate::kPieceBytes;
    // Five whole pieces plus 100 entries, or 1600 bytes, make a sixth, partial piece.
    const Bytes base = tableBytes(5 * P / COTEntry::kStoredSize + 100, 0);
    Bytes changedOne = base;
    changedOne[2 * P + 5] ^= 0x40;  // one piece differs
    Bytes other = tableBytes(base.size() / COTEntry::kStoredSize, 1);
    struct Case {
        const char* name;
        Bytes input;
        uint64_t pieces;  // deflated by this step
    };
    // The order matters, as all steps share one deflater and each count depends on the pieces kept
    // from earlier steps. Growing by one entry alters only the partial sixth piece, hence 1;
    // cutting to three whole pieces reuses all of them, hence 0.
    const Case steps[] = {
        {"first", base, 6},
        {"same again", base, 0},
        {"one piece changed", changedOne, 1},
        {"back to the first", base, 0},  // two versions per piece are kept
        {"grown by one entry", tableBytes(base.size() / COTEntry::kStoredSize + 1, 0), 1},
        {"whole pieces only", Bytes(base.begin(), base.begin() + 3 * P), 0},
        {"all different", other, 6},
        {"shorter than a piece", Bytes(base.begin(), base.begin() + 48), 1},
        {"one byte", Bytes(1, 0x5A), 1},
        {"empty", Bytes{}, 0},
    };
    cPiecewiseDeflate deflater;
    for (const Case& step : steps) {
        SCOPED_TRACE(step.name);
        const uint64_t before = deflater.piecesDeflated();
        Bytes stream = {0xEE};  // appended behind what the output holds
        ASSERT_EQ(deflater.deflate(step.input.data(), step.input.size(), stream), TVA_OK);
        EXPECT_EQ(deflater.piecesDeflated() - before, step.pieces);
        ASSERT_EQ(stream[0], 0xEE);
        // The marker has to go before inflating, since zlib expects its own header at the first
        // byte.
        stream.erase(stream.begin());
        // zlib's own single-call stream of the same bytes: both inflate to the input.
        Bytes single(compressBound(step.input.size()));
        uLongf n = single.size();
        ASSERT_EQ(compress(single.data(), &n, step.input.data(), step.input.size()), Z_OK);
        single.resize(n);
        EXPECT_EQ(inflated(stream, step.input.size()), inflated(single, step.input.size()));
        EXPECT_EQ(inflated(stream, step.input.size()), step.input);
        // The stored size stays near a single-call deflate's.
        EXPECT_LE(stream.size(), single.size() + single.size() / 20 + 64);
    }
}

TEST(ClusterTableUpdate, WithoutChangedClustersTheTableIsStillWrittenTwice) {
    cMemoryFile file;
    cTVArchive archive;
    createArchive(archive, file, 2);
    store(archive, {{0, pattern(1000, 1)}});
    // Taken after the setup, so that only the writes of the update below are counted.
    const int before = file.writesDone();
    ASSERT_EQ(writeClusterListToFileTail(archive, nullptr, 0, nullptr), TVA_OK);
    EXPECT_EQ(file.writesDone() - before, 3);  // the safety copy, the table, the head
    EXPECT_EQ(file.bytes.size(), packageEnd(archive));
    int rc = 0;
    auto opened = reopen(file, &rc);
    ASSERT_EQ(rc, TVA_OK);
    EXPECT_EQ(contentsOf(*opened, 0), pattern(1000, 1));
}

TEST(ClusterTableUpdate, GivenEncodedBlocksAreStoredAsTheyAre) {
    cMemoryFile file;
    cTVArchive archive;
    createArchive(archive, file, 2);
    store(archive, {{0, pattern(1000, 1)}, {1, pattern(5000, 2)}});
    // A block moved elsewhere keeps its bytes: a V2 block does not depend on its place.
    uint8_t* raw = nullptr;
    ASSERT_EQ(readEncryptedClusterFromArchive(archive, 1, &raw), TVA_OK);
    Bytes moved(raw, raw + archive.table[1].length);
    // Only the number is set, with no contents, so the bytes read back at the end can come only
    // from the encoded block passed along.
    cClusterBlock block;
    block.number = 1;
    cClusterBlock* changed[] = {&block};
    EncodedBlock encoded{moved.data(), static_cast<uint32_t>(moved.size())};
    ASSERT_EQ(writeClusterListToFileTail(archive, changed, 1, &encoded), TVA_OK);
    int rc = 0;
    auto opened = reopen(file, &rc);
    ASSERT_EQ(rc, TVA_OK);
    EXPECT_EQ(contentsOf(*opened, 1), pattern(5000, 2));
}

TEST(ClusterTableRead, ShortReadFailsAlsoWhenReadOnly) {
    cMemoryFile file;
    cTVArchive archive;
    createArchive(archive, file, 2);
    store(archive, {{0, pattern(100000, 1)}});
    for (bool readOnly : {false, true}) {
        cTVArchive opened;
        Bytes key = testKey();
        opened.setSessionKey(kTwofish, key.data(), 32);
        opened.channel = &file;
        opened.readOnly = readOnly;
        // The signature is handed over directly instead of being read from the file, so the table
        // read is the first read that can fail.
        opened.signature = archive.signature;
        file.failNextReadsShort(true);
        EXPECT_EQ(ReadCOT(opened, nullptr), TVA_READ);
        // Both passes share the file, so the fault is switched off again before the next archive
        // is set up.
        file.failNextReadsShort(false);
    }
}

TEST(ClusterTableRead, DamagedHeaderFieldsAreRefused) {
    cMemoryFile file;
    cTVArchive archive;
    createArchive(archive, file, 2);
    store(archive, {{0, pattern(1000, 1)}, {1, pattern(1000, 2)}});
    const EYE_CATCH_BLOCK& s = archive.signature;
    const uint64_t at = s.dataStart() + s.dataSize();
    struct Case {
        const char* name;
        uint32_t offset;
        uint32_t value;
    };
    // The offsets follow the header layout: table size at 0, block length at 4, header length at
    // 8. A table size of 33 is refused because it is not a multiple of the 16-byte entry.
    for (const Case& c : {Case{"table bytes not entries", 0, 33}, Case{"table bytes huge", 0, 0xFFFFFFF0},
                          Case{"block beyond the file", 4, 0x7FFFFFF0}, Case{"header length small", 8, 3},
                          Case{"header length large", 8, 200}}) {
        SCOPED_TRACE(c.name);
        cMemoryFile damaged;
        damaged.bytes = file.bytes;
        Bytes head(damaged.bytes.begin() + static_cast<int64_t>(at),
                   damaged.bytes.begin() + static_cast<int64_t>(at) + 16);
        // The damage is made in the decrypted header, so that the reader sees exactly the chosen
        // value; altering encrypted bytes would give it an unpredictable one.
        ASSERT_TRUE(decryptArchiveBlock(archive, 0, head.data(), head.data(), 16));
        // The header length is a single byte; writing 32 bits there would also overwrite the three
        // bytes after it.
        if (c.offset == 8)
            head[8] = static_cast<uint8_t>(c.value);
        else
            store_le32(head.data() + c.offset, c.value);
        ASSERT_TRUE(encryptArchiveBlock(archive, 0, head.data(), head.data(), 16));
        std::copy(head.begin(), head.end(), damaged.bytes.begin() + static_cast<int64_t>(at));
        int rc = 0;
        auto opened = reopen(damaged, &rc);
        EXPECT_NE(rc, TVA_OK);
    }
}

TEST(ClusterTableSave, UnchangedTableIsNotWritten) {
    cMemoryFile file;
    cTVArchive archive;
    createArchive(archive, file, 2);
    store(archive, {{0, pattern(1000, 1)}});
    int before = file.writesDone();
    EXPECT_EQ(SaveCOT(archive, 0), TVA_OK);
    // The table still equals what the store wrote, so saving has to succeed without touching the
    // file.
    EXPECT_EQ(file.writesDone(), before);
}

TEST(ClusterTableSave, ShrunkDataAreaIsStoredAndReadBack) {
    cMemoryFile file;
    cTVArchive archive;
    createArchive(archive, file, 2);
    store(archive, {{0, pattern(1000, 1)}, {1, pattern(30000, 2)}, {2, pattern(1000, 3)}});
    archive.table[2] = COTEntry{};  // freed: the data area can end before its block
    ASSERT_EQ(SaveCOT(archive, 0), TVA_OK);
    // With cluster 2 gone, the block of cluster 1 is the last one, and its end becomes the end of
    // the data area.
    EXPECT_EQ(archive.signature.dataSize(), archive.table[1].offset + archive.table[1].length);
    EXPECT_EQ(file.bytes.size(), packageEnd(archive));
    int rc = 0;
    auto opened = reopen(file, &rc);
    ASSERT_EQ(rc, TVA_OK);
    EXPECT_EQ(contentsOf(*opened, 1), pattern(30000, 2));
    EXPECT_EQ(opened->table.size(), 2u);  // the freed last entry is not stored
}

TEST(ClusterChains, DamagedChainsEndWithAnError) {
    cTVArchive archive;
    archive.table.resize(4);
    archive.table[0] = {1, 0, 10};
    archive.table[1] = {2, 10, 20};
    archive.table[2] = {COTEntry::kLast, 30, 5};
    uint64_t length = 0;
    EXPECT_EQ(storedChainLength(archive, 0, &length), TVA_OK);
    // 10 + 20 + 5, the stored lengths of clusters 0, 1 and 2.
    EXPECT_EQ(length, 35u);
    // Starting at the end mark means an empty chain: success with length 0, not an error.
    EXPECT_EQ(storedChainLength(archive, COTEntry::kLast, &length), TVA_OK);
    EXPECT_EQ(length, 0u);
    archive.table[2].next = 0x40;  // leaves the table
    EXPECT_EQ(storedChainLength(archive, 0, &length), TVA_BAD_STATE);
    archive.table[2].next = 3;  // into a free entry
    EXPECT_EQ(storedChainLength(archive, 0, &length), TVA_BAD_STATE);
    // The links now run 1, 2, 1 and so on without an end, so the walk itself has to notice the
    // loop and stop.
    archive.table[2].next = 1;  // back to an earlier cluster
    EXPECT_EQ(storedChainLength(archive, 0, &length), TVA_BAD_STATE);
}

// A block may end exactly at a multiple of 32 MiB but not cross it. If it measures 1000 bytes, a
// kept entry ending at 33553432 lets it end at 33554432, and it stays there. One byte more and it
// would end at 33554433, so it starts at 33554432 instead and leaves a gap of 999 bytes.
TEST(ClusterTableUpdate, BlockCrossingAThirtyTwoMebibyteMultipleMovesToIt) {
    constexpr uint64_t kRun = 32ull << 20;
    for (uint64_t overshoot : {0, 1}) {
        SCOPED_TRACE(overshoot);
        cMemoryFile file;
        cTVArchive archive;
        createArchive(archive, file, 2);
        Bytes contents = pattern(2000, 9);
        // Measure the block, then let a kept entry end so that it would end
        // exactly at, or one byte past, the multiple.
        const uint8_t* encoded = nullptr;
        uint32_t length = 0;
        growCOTTable(archive.table, 1);
        archive.table[1].next = COTEntry::kLast;
        ASSERT_EQ(prepareDataBlock(archive, 1, contents.data(), 2000, &encoded, &length), TVA_OK);
        // Entry 0 exists only in the table, with no data behind it; its end is what pushes the new
        // block towards the multiple. The measured length holds for the store below because
        // cluster number and contents are the same.
        archive.table[0] = {COTEntry::kLast, 0, static_cast<uint32_t>(kRun - length + overshoot)};
        store(archive, {{1, contents}});
        EXPECT_EQ(archive.table[1].offset, overshoot ? kRun : kRun - length);
    }
}

}  // namespace
