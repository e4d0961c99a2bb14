/*
 * Checks how the 68-byte signature block is found, copied and written, using files in memory. A
 * helper builds raw blocks with a chosen version, size marker and size field, and the tests place
 * them at the start, at the end, across read boundaries or behind blocks that must be skipped or
 * refused. The write tests go the other way: copySig loads a block into an archive, and the file
 * is compared after writeSig has run.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "engine/archive/signature_io.h"
#include "engine/archive/tva_archive.h"
#include "engine/archive/tva_result.h"
#include "tests/engine/archive/memory_file.h"

namespace {

using archive_test::cMemoryFile;

// Returns the raw bytes of a block: the text fills the first 16 and the size field the last four,
// at offset 64. Fields not set here stay zero.
std::vector<uint8_t> block(uint8_t version, uint8_t marker, uint32_t sizeField) {
    EYE_CATCH_BLOCK b{};
    std::memcpy(b.bytes, getArchiveEyeCatch(), 16);
    b.setVersion(version);
    b.setSizeMarker(marker);
    b.setBlockSize(16);
    b.setHeaderSize(68);
    b.setSizeField(sizeField);
    return {b.bytes, b.bytes + 68};
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SignatureSearch, AcceptsAndRefusesByVersionAndSizeField) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool found;
        uint64_t at;
        uint32_t copied;  // bytes that copySig keeps
    };
    const std::vector<uint8_t> prefix(5, 0xAA);
    std::vector<uint8_t> short67 = block(2, 1, 68);
    short67.pop_back();
    // The size field matters only for version 2 with the marker set; the first two rows carry
    // 0xFFFF there and are still accepted. A version 0 block is passed over, so the next one is
    // found at 68 + 5 = 73. A block with size field 99 ends the search instead, although a good
    // block follows at 68.
    const Case cases[] = {
        {"version 1", block(1, 1, 0xFFFF), true, 0, 64},
        {"version 2 without marker", block(2, 0, 0xFFFF), true, 0, 64},
        {"size field 68", block(2, 1, 68), true, 0, 68},
        {"size field 100 keeps 68", block(2, 1, 100), true, 0, 68},
        {"size field 99", block(2, 1, 99), false, 0, 0},
        {"version 0 skipped", concat(block(0, 1, 68), concat(prefix, block(2, 1, 68))), true, 73, 68},
        {"rejected candidate ends the search", concat(block(2, 1, 99), block(2, 1, 68)), false, 0, 0},
        {"67 bytes", short67, false, 0, 0},
        {"near misses before the block",
         concat(
             std::vector<uint8_t>{'O', 'O', 'm', 'b', 'r', 'i', 'x', 'E', 'n', 'c', 'r', 'y', 'p', 't', 'A', 'r', 'x'},
             block(2, 1, 68)),
         true, 17, 68},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t at = 0;
        ASSERT_EQ(findEyeCatchBlock(c.bytes.data(), c.bytes.size(), &at), c.found);
        if (!c.found) continue;
        EXPECT_EQ(at, c.at);
        EYE_CATCH_BLOCK record;
        // The 0x55 filler exposes bytes that copySig leaves unwritten. Where only 64 bytes are
        // kept, the last four must become zero, even though the first row's source holds FF FF 00
        // 00 there.
        std::memset(record.bytes, 0x55, sizeof record.bytes);
        ASSERT_TRUE(copySig(&record, c.bytes.data() + at));
        std::vector<uint8_t> expected(c.bytes.begin() + static_cast<int64_t>(at),
                                      c.bytes.begin() + static_cast<int64_t>(at + c.copied));
        expected.resize(68, 0);
        EXPECT_EQ(std::vector<uint8_t>(record.bytes, record.bytes + 68), expected);
    }
}

TEST(SignatureSearch, ExactlySixtyEightBytesIsFoundAtTailAndHead) {
    cMemoryFile file;
    file.bytes = block(2, 1, 68);
    EYE_CATCH_BLOCK record;
    // The tail position starts at 1 so that the expected 0 proves the call stored it.
    uint64_t tail = 1, size = 0;
    EXPECT_EQ(readSigAtTail(&file, &record, &tail, &size), TVA_OK);
    EXPECT_EQ(tail, 0u);
    EXPECT_EQ(size, 68u);
    uint64_t position = 0;
    EXPECT_TRUE(readSignature(&file, &record, &position, true, nullptr));
    EXPECT_EQ(position, 0u);
}

TEST(SignatureSearch, SixtySevenBytesHasNoSignature) {
    cMemoryFile file;
    file.bytes = block(2, 1, 68);
    file.bytes.pop_back();
    // Null is passed for the record and the results, so both searches must also manage without a
    // place to store them.
    EXPECT_EQ(readSigAtTail(&file, nullptr, nullptr, nullptr), TVA_NO_TAIL);
    EXPECT_FALSE(readSignature(&file, nullptr, nullptr, false, nullptr));
}

TEST(SignatureSearch, HeadSearchReadsOneMebibyteFromTheStart) {
    constexpr uint64_t kWindow = 1 << 20;
    // With slack 0 the block starts at 1048508 and ends exactly at the window's end, so it is
    // found. One byte further on, its last byte lies outside and the search must miss it.
    for (uint64_t slack : {0, 1}) {
        SCOPED_TRACE(slack);
        cMemoryFile file;
        file.bytes.assign(kWindow - 68 + slack, 0);
        std::vector<uint8_t> b = block(2, 1, 68);
        file.bytes.insert(file.bytes.end(), b.begin(), b.end());
        file.bytes.resize(file.bytes.size() + 200, 0);  // no tail signature
        uint64_t position = 0;
        EXPECT_EQ(readSignature(&file, nullptr, &position, false, nullptr), slack == 0);
    }
}

// The head search reads its window in pieces; it must find what one search of
// the whole window finds, also where a block or a skipped version 0 block
// crosses from one piece into the next.
TEST(SignatureSearch, HeadSearchAgreesWithOneSearchOfTheWholeWindow) {
    constexpr uint64_t kWindow = 1 << 20;
    // The first piece ends at 65604 and the second at 131141. The 67 bytes kept between them are
    // one less than a block, so a block cut by the boundary is seen whole in the next piece, while
    // one that already fitted is not met twice.
    constexpr uint64_t kFirstEnd = 65536 + 68;                    // the first piece
    constexpr uint64_t kSecondEnd = kFirstEnd - 67 + 65536 + 68;  // the second, after 67 kept bytes
    struct Case {
        const char* name;
        std::vector<uint64_t> zeros;  // version 0 blocks
        std::vector<uint64_t> rejected;
        uint64_t at;  // the acceptable block; past the window for none
    };
    const Case cases[] = {
        {"at the start", {}, {}, 0},
        {"across the first piece end", {}, {}, kFirstEnd - 30},
        {"in the bytes kept from the first piece", {}, {}, kFirstEnd - 67},
        {"just after the first piece", {}, {}, kFirstEnd + 1},
        {"deep in the window", {}, {}, 700001},
        {"last place in the window", {}, {}, kWindow - 68},
        {"version 0 across a piece end, block after it", {kFirstEnd - 10}, {}, kFirstEnd + 58},
        {"version 0 chain into the third piece", {kSecondEnd - 88, kSecondEnd - 20}, {}, kSecondEnd + 48},
        {"rejected block first", {}, {200000}, 300000},
        {"nothing in the window", {}, {}, kWindow + 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cMemoryFile file;
        // Filler full of the text's first byte and near misses.
        file.bytes.resize(kWindow + 300);
        for (size_t i = 0; i < file.bytes.size(); ++i) file.bytes[i] = i % 7 == 0 ? 'O' : uint8_t(i * 131 >> 3);
        // These copies match in 15 bytes and differ in the sixteenth. They go in before the real
        // blocks, so that a block overwrites a near miss where the two overlap.
        for (size_t i = 5000; i + 16 < file.bytes.size(); i += 40009) {
            std::memcpy(&file.bytes[i], getArchiveEyeCatch(), 15);
            file.bytes[i + 15] = 'x';
        }
        // A block that would run past the end of the file is left out.
        auto place = [&file](uint64_t at, const std::vector<uint8_t>& b) {
            if (at + b.size() <= file.bytes.size()) std::copy(b.begin(), b.end(), file.bytes.begin() + int64_t(at));
        };
        for (uint64_t at : c.zeros) place(at, block(0, 1, 68));
        for (uint64_t at : c.rejected) place(at, block(2, 1, 99));
        place(c.at, block(2, 1, 68));
        file.bytes.resize(file.bytes.size() + 100, 0);  // no tail signature

        uint64_t whole = 0;
        // The expectation comes from a single search of the window and not from c.at, because a
        // block at c.at need not be found: a refused one at 200000 hides the good one at 300000.
        const bool expected = findEyeCatchBlock(file.bytes.data(), kWindow, &whole);
        EYE_CATCH_BLOCK record;
        uint64_t position = 0;
        ASSERT_EQ(readSignature(&file, &record, &position, true, nullptr), expected);
        if (!expected) continue;
        EXPECT_EQ(position, whole);
        EYE_CATCH_BLOCK wholeRecord;
        ASSERT_TRUE(copySig(&wholeRecord, file.bytes.data() + whole));
        // readSignature also stores the found position in the record, which copySig alone does not
        // do, so the reference needs it before all 68 bytes can be compared.
        wholeRecord.setPosition(static_cast<uint32_t>(whole));
        EXPECT_EQ(std::memcmp(record.bytes, wholeRecord.bytes, 68), 0);
    }
}

TEST(SignatureWrite, WritesTheRecordOnlyAndCutsTheFile) {
    struct Case {
        uint8_t version, marker;
        uint32_t sizeField;
        uint32_t written;
    };
    // Without the marker 64 bytes are written, otherwise 68. A size field of 100 is written back
    // as 68, the length really stored.
    for (const Case& c : {Case{2, 0, 0, 64}, Case{2, 1, 68, 68}, Case{2, 1, 100, 68}}) {
        SCOPED_TRACE(c.sizeField);
        cMemoryFile file;
        cTVArchive archive;
        archive.channel = &file;
        std::vector<uint8_t> b = block(c.version, c.marker, c.sizeField);
        ASSERT_TRUE(copySig(&archive.signature, b.data()));
        // Longer than the result and filled with 0xEE, so that both the cut to 68 bytes and any
        // byte left alone can be recognised.
        file.bytes.assign(300, 0xEE);
        ASSERT_EQ(writeSig(archive, nullptr), TVA_OK);
        ASSERT_EQ(file.bytes.size(), 68u);  // D + data size + table + extended key block
        EXPECT_EQ(std::memcmp(file.bytes.data(), getArchiveEyeCatch(), 16), 0);
        if (c.written == 64) {
            EXPECT_EQ(file.bytes[64], 0xEE);
        } else {
            EXPECT_EQ(load_le32(file.bytes.data() + 64), 68u);
        }
    }
}

TEST(SignatureWrite, ReadOnlyArchiveIsRefusedBeforeAnyWrite) {
    cMemoryFile file;
    file.bytes.assign(200, 0xEE);
    cTVArchive archive;
    archive.channel = &file;
    archive.readOnly = true;
    std::vector<uint8_t> b = block(2, 1, 68);
    ASSERT_TRUE(copySig(&archive.signature, b.data()));
    EXPECT_EQ(writeSig(archive, nullptr), TVA_WRITE);
    // The count catches a write that would leave the same bytes, and the comparison below catches
    // a truncation, which is not counted.
    EXPECT_EQ(file.writesDone(), 0);
    EXPECT_EQ(file.bytes, std::vector<uint8_t>(200, 0xEE));
}

}  // namespace
