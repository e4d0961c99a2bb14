/*
 * Checks both block formats by taking the engine's encoded blocks apart with decoders built on
 * libgcrypt and zlib, and by passing blocks through the engine's own decoders. The DataBlocks
 * tests run once per format version, each on a fresh archive; the tests after them cover long
 * decryption runs, refusals specific to one format, and readCluster on entries that have no usable
 * block. V1 enciphers with the cluster number as the IV and V2 with zero, so the reference
 * decoders pass different values for it.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>

#include "engine/archive/block_crypt.h"
#include "engine/archive/data_blocks.h"
#include "engine/contracts/user_query.h"
#include "tests/engine/archive/archive_fixture.h"
#include "tests/engine/archive/gcrypt_reference.h"

namespace {

using namespace archive_test;
using Bytes = std::vector<uint8_t>;

uint32_t le32(const uint8_t* p) { return load_le32(p); }

// The buffer has one spare byte, so a stream that inflates to one byte too many shows up as a
// longer result instead of fitting exactly. Anything longer than that fails the Z_OK check.
Bytes inflateAll(const uint8_t* stream, size_t length, size_t expected) {
    Bytes out(expected + 1);
    uLongf produced = out.size();
    EXPECT_EQ(uncompress(out.data(), &produced, stream, length), Z_OK);
    out.resize(produced);
    return out;
}

// Returns a copy, so a later encode cannot change a result already taken. The check is an EXPECT
// because ASSERT works only in functions that return void.
Bytes encode(cTVArchive& archive, uint32_t cluster, const Bytes& contents) {
    const uint8_t* block = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(
        prepareDataBlock(archive, cluster, contents.data(), static_cast<uint32_t>(contents.size()), &block, &length),
        TVA_OK);
    return Bytes(block, block + length);
}

// Decodes a V1 block by the layout with libgcrypt and zlib only.
Bytes referenceDecodeV1(uint32_t cluster, const Bytes& stored) {
    Bytes plain = decryptArchiveCbc(testKey(), cluster, stored);
    uint32_t n = le32(plain.data());
    // Byte 4 is the offset of the zlib stream. The length field and this byte take 5 bytes and at
    // most 15 zero bytes follow, so the offset lies between 5 and 20.
    uint32_t h = plain[4];
    EXPECT_GE(h, 5u);
    EXPECT_LE(h, 16u + 4);
    for (uint32_t i = 5; i < h; ++i) EXPECT_EQ(plain[i], 0);
    return inflateAll(plain.data() + h, plain.size() - h, n);
}

Bytes referenceDecodeV2(uint32_t cluster, uint32_t next, const Bytes& stored) {
    Bytes plain = decryptArchiveCbc(testKey(), 0, stored);
    // The block starts with one length byte l, then a 17-byte header compressed to l bytes, then
    // padding from l + 1 up to f, and last the contents stream of c bytes.
    uint32_t l = plain[0];
    EXPECT_LE(l, 29u);
    Bytes header = inflateAll(plain.data() + 1, l, 17);
    EXPECT_EQ(header.size(), 17u);
    uint32_t n = le32(header.data()), c = le32(header.data() + 4);
    EXPECT_EQ(le32(header.data() + 8), cluster);
    EXPECT_EQ(le32(header.data() + 12), next);
    EXPECT_EQ(header[16], 0);
    // Every padding byte holds f itself, so the first one, right behind the header, tells where
    // the stream begins. This needs at least one padding byte.
    uint32_t f = plain[l + 1];
    for (uint32_t i = l + 1; i < f; ++i) EXPECT_EQ(plain[i], f);
    EXPECT_EQ(f + c, stored.size());
    EXPECT_EQ(stored.size() % 16, 0u);
    return inflateAll(plain.data() + f, c, n);
}

class DataBlocks : public ::testing::TestWithParam<uint8_t> {
protected:
    void SetUp() override { createArchive(archive, file, GetParam()); }
    cMemoryFile file;
    cTVArchive archive;
};

TEST_P(DataBlocks, ReferenceCbcAndZlibGiveTheContentsBack) {
    const uint32_t cluster = 7;
    growCOTTable(archive.table, cluster);
    // The V2 header repeats the next cluster from the table, so the reference decoder below
    // expects this 9.
    archive.table[cluster].next = 9;
    for (size_t size : {size_t{100}, size_t{kTvaMaxClusterBytes}}) {
        SCOPED_TRACE(size);
        Bytes contents = pattern(size, 5);
        Bytes stored = encode(archive, cluster, contents);
        EXPECT_EQ(GetParam() == 1 ? referenceDecodeV1(cluster, stored) : referenceDecodeV2(cluster, 9, stored),
                  contents);

        // The entry gets the stored length before the engine decodes, so that it agrees with the
        // block when V2 runs with verification on.
        archive.table[cluster].length = static_cast<uint32_t>(stored.size());
        cClusterBlock block;
        block.number = cluster;
        int rc = GetParam() == 1
                     ? decryptCluster_V1(archive, block, stored.data(), stored.size())
                     : decryptCluster_V2(archive, block, stored.data(), stored.size(), true, nullptr, nullptr);
        ASSERT_EQ(rc, TVA_OK);
        EXPECT_EQ(Bytes(block.data.data(), block.data.data() + block.data.length()), contents);
    }
}

TEST_P(DataBlocks, DamagedStreamIsAnErrorAndLeavesTheBlockEmpty) {
    Bytes contents = pattern(4000, 3);
    Bytes stored = encode(archive, 2, contents);
    // Damage the last cipher blocks: only the end of the zlib stream changes.
    growCOTTable(archive.table, 2);
    archive.table[2] = {COTEntry::kLast, 0, static_cast<uint32_t>(stored.size())};
    // The flipped byte lies in the second to last cipher block. CBC turns that whole block into
    // noise and flips the same bit 16 bytes later, at size - 4, where the checksum that ends the
    // zlib stream begins.
    stored[stored.size() - 20] ^= 0x40;
    cClusterBlock block;
    block.number = 2;
    // Old contents must not survive a failed decode, or a caller could take them for the cluster's
    // data.
    block.data.assign("stale", 5);
    int rc = GetParam() == 1 ? decryptCluster_V1(archive, block, stored.data(), stored.size())
                             : decryptCluster_V2(archive, block, stored.data(), stored.size(), true, nullptr, nullptr);
    EXPECT_NE(rc, TVA_OK);
    EXPECT_EQ(block.data.length(), 0);
}

TEST_P(DataBlocks, EmptyContentsAreRefused) {
    const uint8_t* block = nullptr;
    uint32_t length = 0;
    uint8_t byte = 0;
    // The pointer is valid, so the refusal can only come from the length of 0.
    EXPECT_EQ(prepareDataBlock(archive, 1, &byte, 0, &block, &length), TVA_SMALL_BUFFER);
}

// Short contents of many lengths reach every padding case, among them a
// compressed length that is already a multiple of the block size (V1: h = 16,
// never 0). V2 padding is the smallest that ends the block on a cipher block
// and lies beyond the compressed header. The reference decoders check the
// layout of each.
TEST_P(DataBlocks, PaddingFollowsTheLayoutForEveryCompressedLength) {
    bool aligned = false;
    for (uint32_t n = 1; n <= 120; ++n) {
        Bytes contents(n);
        for (uint32_t i = 0; i < n; ++i) contents[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
        // No table entry exists for cluster n here, and the V2 header then carries 0 as the next
        // cluster, which the reference decode below expects.
        Bytes stored = encode(archive, n, contents);
        if (GetParam() == 1) {
            Bytes plain = decryptArchiveCbc(testKey(), n, stored);
            uint32_t h = plain[4];
            if ((stored.size() - h) % 16 == 0) {
                aligned = true;
                EXPECT_EQ(h, 16u);
            }
            EXPECT_EQ(referenceDecodeV1(n, stored), contents);
        } else {
            Bytes plain = decryptArchiveCbc(testKey(), 0, stored);
            uint32_t l = plain[0], f = plain[l + 1];
            uint32_t c = static_cast<uint32_t>(stored.size()) - f;
            // With c = 40 this starts at 8; if l is 25, both 8 and 24 fall within the first 27
            // bytes, so f becomes 40 and the block ends at 80. A c that is a multiple of 16 starts
            // at 16, not 0.
            uint32_t smallest = 16 - c % 16;
            while (smallest <= l + 1) smallest += 16;
            EXPECT_EQ(f, smallest);
            EXPECT_EQ(referenceDecodeV2(n, 0, stored), contents);
        }
    }
    if (GetParam() == 1) {
        // Makes sure that some length really hit the aligned case; otherwise the check for 16
        // above would pass without having run.
        EXPECT_TRUE(aligned);
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, DataBlocks, ::testing::Values(1, 2),
                         [](const auto& info) { return "V" + std::to_string(info.param); });

// Long runs are deciphered in slices side by side: in place or apart, every
// length gives back what libgcrypt's CBC enciphered.
TEST(ArchiveBlockCrypt, LongRunsDecipherAsOneCbcRun) {
    cMemoryFile file;
    cTVArchive archive;
    createArchive(archive, file, 2);
    std::mt19937 random(3);
    // CBC needs whole 16-byte blocks, so each length is a multiple of 16. The second is one cipher
    // block longer than the first, which leaves a short remainder if the run is cut into
    // 65536-byte pieces.
    for (size_t length : {size_t{2 * 65536}, size_t{2 * 65536 + 16}, size_t{300000 / 16 * 16}, size_t{1 << 20}}) {
        SCOPED_TRACE(length);
        Bytes plain(length);
        for (uint8_t& byte : plain) byte = static_cast<uint8_t>(random());
        // The IV is the cluster number in little-endian order, filled up with zeros, and matches
        // the 5 passed to the engine below.
        Bytes iv(16, 0);
        iv[0] = 5;
        Bytes stored = twofish(testKey(), GCRY_CIPHER_MODE_CBC, iv, plain, false);
        Bytes apart(length);
        ASSERT_TRUE(decryptArchiveBlock(archive, 5, apart.data(), stored.data(), length));
        EXPECT_EQ(apart, plain);
        // The in-place run comes last because it overwrites the cipher text that the run into a
        // separate buffer still needs.
        ASSERT_TRUE(decryptArchiveBlock(archive, 5, stored.data(), stored.data(), length));
        EXPECT_EQ(stored, plain);
    }
}

// In CBC the IV is mixed only into the first block, and later blocks depend on the cipher text
// before them. A wrong cluster number therefore spoils just the first 16 bytes, which in V1 hold
// the length and the stream offset.
TEST(DataBlockV1, AnotherClusterNumberGarblesOnlyTheFirstCipherBlock) {
    cMemoryFile file;
    cTVArchive archive;
    createArchive(archive, file, 1);
    Bytes stored = encode(archive, 3, pattern(3000, 1));
    Bytes right = decryptArchiveCbc(testKey(), 3, stored);
    Bytes wrong = decryptArchiveCbc(testKey(), 4, stored);
    EXPECT_NE(Bytes(right.begin(), right.begin() + 16), Bytes(wrong.begin(), wrong.begin() + 16));
    EXPECT_EQ(Bytes(right.begin() + 16, right.end()), Bytes(wrong.begin() + 16, wrong.end()));
}

TEST(DataBlockV1, HostileLengthAndOffsetAreRefused) {
    cMemoryFile file;
    cTVArchive archive;
    createArchive(archive, file, 1);
    Bytes stored = encode(archive, 3, pattern(3000, 1));
    Bytes plain = decryptArchiveCbc(testKey(), 3, stored);
    struct Case {
        uint32_t declared;
        uint8_t offset;
        int expected;
    };
    // Each case changes one field and keeps the other valid, so the expected code belongs to that
    // field. Offset 22 is just above the largest possible value of 20.
    for (const Case& c : {Case{kTvaMaxClusterBytes + 1, plain[4], TVA_BAD_STATE}, Case{3000, 22, TVA_V1_OFFSET}}) {
        Bytes damaged = plain;
        store_le32(damaged.data(), c.declared);
        damaged[4] = c.offset;
        Bytes reencrypted(damaged.size());
        // The altered header is enciphered again under the same cluster number, so the decoder
        // sees exactly these values and not noise.
        ASSERT_TRUE(encryptArchiveBlock(archive, 3, reencrypted.data(), damaged.data(), damaged.size()));
        cClusterBlock block;
        block.number = 3;
        EXPECT_EQ(decryptCluster_V1(archive, block, reencrypted.data(), reencrypted.size()), c.expected);
    }
}

TEST(DataBlockV2, LongerTableLengthIsRefusedVerifiedAndAcceptedUnverified) {
    cMemoryFile file;
    cTVArchive archive;
    createArchive(archive, file, 2);
    growCOTTable(archive.table, 6);
    archive.table[6].next = COTEntry::kLast;
    Bytes contents = pattern(5000, 8);
    Bytes stored = encode(archive, 6, contents);
    uint32_t s = static_cast<uint32_t>(stored.size());
    // The 32 extra bytes keep the length a multiple of 16. They follow the real block, so in CBC
    // they do not affect how it deciphers.
    stored.resize(stored.size() + 32, 0xCC);
    archive.table[6].length = static_cast<uint32_t>(stored.size());

    // The verified attempt gets its own copy, so the second decode starts from untouched bytes
    // whatever the first does to its buffer.
    Bytes copy = stored;
    cClusterBlock verified;
    verified.number = 6;
    EXPECT_EQ(decryptCluster_V2(archive, verified, copy.data(), copy.size(), true, nullptr, nullptr), TVA_V2_HEADER);

    cClusterBlock found;  // number unknown: taken from the block itself
    uint32_t next = 0, storedLength = 0;
    // Without verification the header decides: the cluster number, the next cluster and the real
    // stored length s all come out of the block, although the table still holds s + 32.
    ASSERT_EQ(decryptCluster_V2(archive, found, stored.data(), stored.size(), false, &next, &storedLength), TVA_OK);
    EXPECT_EQ(found.number, 6u);
    EXPECT_EQ(next, COTEntry::kLast);
    EXPECT_EQ(storedLength, s);
    EXPECT_EQ(Bytes(found.data.data(), found.data.data() + found.data.length()), contents);
}

// Gives the same answer to every question and records the call. The message is copied into a
// string, so the tests can look at it after the caller's buffer is gone.
class AnsweringQuery : public iUserQuery {
public:
    explicit AnsweringQuery(int answer) : answer_(answer) {}
    int askQuestion(const char* message, const char*, int style) override {
        ++asked;
        lastStyle = style;
        lastMessage = message;
        return answer_;
    }
    int asked = 0;
    int lastStyle = 0;
    std::string lastMessage;

private:
    int answer_;
};

TEST(ReadCluster, InUseWithoutStoredDataReadsEmptyWithoutTheFile) {
    cMemoryFile file;
    cTVArchive archive;
    createArchive(archive, file, 2);
    file.bytes.clear();  // any read would fail
    growCOTTable(archive.table, 1);
    // The fields are next, offset and length. Length 0 marks a cluster without stored data, so the
    // offset 12345 must not be used.
    archive.table[1] = {COTEntry::kLast, 12345, 0};
    cClusterBlock block;
    block.number = 1;
    block.data.assign("stale", 5);
    EXPECT_EQ(readCluster(archive, block), TVA_OK);
    EXPECT_EQ(block.data.length(), 0);
}

TEST(ReadCluster, LostClusterAsksWhetherToSkip) {
    // Cluster 40 is not in the empty table. Answer 6 lets the read succeed, while 7 turns the lost
    // cluster into an error; either way the question is asked once.
    for (int answer : {6, 7}) {
        cMemoryFile file;
        cTVArchive archive;
        createArchive(archive, file, 2);
        AnsweringQuery query(answer);
        archive.userQuery = &query;
        cClusterBlock block;
        block.number = 40;
        EXPECT_EQ(readCluster(archive, block), answer == 6 ? TVA_OK : TVA_BAD_STATE);
        EXPECT_EQ(query.asked, 1);
        EXPECT_EQ(query.lastStyle, 52);
        EXPECT_NE(query.lastMessage.find("Cluster number 40\nTotal clusters 0"), std::string::npos);
    }
}

TEST(ReadCluster, EntryBeyondTheFileIsAReadErrorWithoutAllocating) {
    cMemoryFile file;
    cTVArchive archive;
    createArchive(archive, file, 2);
    growCOTTable(archive.table, 1);
    // The second entry checks for overflow: its offset plus 64 wraps around to 55, so comparing
    // the plain sum with the file size could accept it. The third ends at 74, past the end of a
    // new archive.
    for (COTEntry entry : {COTEntry{COTEntry::kLast, 0, 0xFFFFFFF0}, COTEntry{COTEntry::kLast, ~0ull - 8, 64},
                           COTEntry{COTEntry::kLast, 10, 64}}) {
        archive.table[1] = entry;
        cClusterBlock block;
        block.number = 1;
        EXPECT_EQ(readCluster(archive, block), TVA_READ);
    }
}

}  // namespace
