/*
 * Checks the extent code in three layers: linked lists of runs, their 16-byte records in a map
 * buffer, and the flat table that turns a logical range into physical pieces. Lists are built by
 * adding runs, then saved and loaded again or turned into a table, and the results are compared
 * with values worked out by hand. Error cases check both the status code and the text sent to
 * stderr, so the capture object has to exist before the call that prints. Objects returned by a
 * load, a duplicate or a range mapping are freed by the test that asked for them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/container/extents/extent_list.h"
#include "engine/container/extents/extent_map.h"
#include "engine/container/extents/extent_table.h"
#include "tests/engine/crypto/base/stderr_capture.h"

namespace {

// Room for 254 records of 16 bytes: 254 × 16 = 4064.
constexpr uint64_t kMapBytes = 4064;
// Serves as a length or start that makes sums overflow, and as a container size that excludes
// nothing by itself.
constexpr uint64_t kHuge = UINT64_MAX;

// Frees the list at the end of the scope, also when an ASSERT leaves the test early. A copy of the
// owner would free the same list twice, so keep one owner per list.
struct ListOwner {
    TVExtentList* list = extent_list_new();
    ~ListOwner() { extent_list_free(list); }
};

// Copies the runs in link order, so the result stays usable after the list is freed. The list must
// not be null.
std::vector<TVExtent> extentsOf(const TVExtentList* list) {
    std::vector<TVExtent> out;
    for (const TVExtentNode* node = list->first; node; node = node->next) out.push_back(node->extent);
    return out;
}

// Record k takes bytes 16k to 16k + 15, the start first and the length behind it, both
// little-endian. Record 1 has its start at byte 16 and its length at byte 24, so the buffer must
// hold at least 16(k + 1) bytes.
void putRecord(std::vector<uint8_t>& buffer, size_t k, uint64_t start, uint64_t length) {
    for (int i = 0; i < 8; ++i) {
        buffer[16 * k + i] = static_cast<uint8_t>(start >> (8 * i));
        buffer[16 * k + 8 + i] = static_cast<uint8_t>(length >> (8 * i));
    }
}

TEST(ExtentList, AddCopyFindTotalDuplicate) {
    ListOwner owner;
    TVExtentList* list = owner.list;
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->modified, 0);
    EXPECT_EQ(extent_list_add(list, 512, 2048), EXTENT_OK);
    TVExtent extent{8192, 4096};
    EXPECT_EQ(extent_list_add_copy(list, &extent), EXTENT_OK);
    EXPECT_EQ(list->count, 2u);
    EXPECT_EQ(list->modified, 1);
    uint64_t total = 0;
    EXPECT_EQ(extent_list_total(list, &total), EXTENT_OK);
    // 2048 + 4096 = 6144.
    EXPECT_EQ(total, 6144u);

    // The run 1000 to 1512 lies within the stored run 512 to 2560. A last argument of 0 accepts
    // such containment, while 1 asks for the same start and length.
    TVExtent inside{1000, 512};
    EXPECT_EQ(extent_list_find(list, &inside, 0), EXTENT_OK);
    EXPECT_EQ(extent_list_find(list, &inside, 1), EXTENT_NOT_FOUND);
    TVExtent same{512, 2048};
    EXPECT_EQ(extent_list_find(list, &same, 1), EXTENT_OK);
    // Starts inside the first run but ends at 3000, past that run's end at 2560, so partial
    // overlap is not a match.
    TVExtent overhanging{2000, 1000};
    EXPECT_EQ(extent_list_find(list, &overhanging, 0), EXTENT_NOT_FOUND);

    // The copy is freed below while the owner still frees the original later, so the two must not
    // share nodes. The modified mark is carried over with the runs.
    TVExtentList* copy = list_duplicate(list);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->count, 2u);
    EXPECT_EQ(copy->modified, 1);
    ASSERT_EQ(extentsOf(copy).size(), 2u);
    EXPECT_EQ(extentsOf(copy)[1].start, 8192u);
    extent_list_free(copy);

    // An empty list still gives a real, empty copy, whereas a null list gives null.
    ListOwner empty;
    TVExtentList* emptyCopy = list_duplicate(empty.list);
    ASSERT_NE(emptyCopy, nullptr);
    EXPECT_EQ(emptyCopy->count, 0u);
    EXPECT_EQ(emptyCopy->modified, 0);
    extent_list_free(emptyCopy);
    EXPECT_EQ(list_duplicate(nullptr), nullptr);
}

TEST(ExtentList, MissingArgumentsAndOverflow) {
    StderrCapture err;
    EXPECT_EQ(extent_list_add(nullptr, 0, 1), EXTENT_MISSING_ARGUMENT);
    ListOwner owner;
    EXPECT_EQ(extent_list_add_copy(owner.list, nullptr), EXTENT_MISSING_ARGUMENT);
    uint64_t total;
    EXPECT_EQ(extent_list_total(nullptr, &total), EXTENT_MISSING_ARGUMENT);
    EXPECT_EQ(extent_list_find(owner.list, nullptr, 0), EXTENT_MISSING_ARGUMENT);
    // The two lengths add up to more than 64 bits can hold. The total has to report this rather
    // than return the wrapped sum, which would be 1.
    extent_list_add(owner.list, 0, kHuge);
    extent_list_add(owner.list, 0, 2);
    EXPECT_EQ(extent_list_total(owner.list, &total), EXTENT_NOT_FOUND);
    // There is no status to compare here; the call just has to return.
    extent_list_free(nullptr);
    EXPECT_NE(err.text().find("Cannot add a copy of null extent.\n"), std::string::npos);
}

TEST(ExtentMap, SaveAndLoadRoundTrip) {
    ListOwner owner;
    // Runs start 1 MiB apart and the longest is 130048 bytes, so none overlap, and every length
    // differs so that a mixed-up record would show.
    for (uint64_t k = 0; k < 254; ++k) extent_list_add(owner.list, 8192 + k * 1024 * 1024, 512 * (k + 1));
    std::vector<uint8_t> buffer(kMapBytes, 0);
    ASSERT_EQ(extent_map_save(owner.list, buffer.data(), buffer.size()), EXTENT_OK);
    // 254 records fill the buffer exactly; the first is little-endian.
    EXPECT_EQ(buffer[0], 0x00);
    // 8192 is 0x2000, so the second byte is 0x20. The length follows at byte 8, and 512 is 0x0200,
    // which puts 0x02 at byte 9.
    EXPECT_EQ(buffer[1], 0x20);
    EXPECT_EQ(buffer[8], 0x00);
    EXPECT_EQ(buffer[9], 0x02);
    // 130048 is 0x1FC00. Its second-lowest byte, 0xFC, is the second of the buffer's final eight
    // bytes.
    EXPECT_EQ(buffer[kMapBytes - 7], 0xFC);  // the last length, 254 × 512

    TVExtentList* loaded = nullptr;
    ASSERT_EQ(extent_map_load(buffer.data(), buffer.size(), &loaded, 1ull << 40), EXTENT_OK);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->count, 254u);
    std::vector<TVExtent> a = extentsOf(owner.list), b = extentsOf(loaded);
    ASSERT_EQ(a.size(), b.size());
    for (size_t k = 0; k < a.size(); ++k) {
        EXPECT_EQ(a[k].start, b[k].start);
        EXPECT_EQ(a[k].length, b[k].length);
    }
    extent_list_free(loaded);

    // A 255th record would need 4080 bytes, 16 more than the buffer has.
    extent_list_add(owner.list, 1, 1);
    StderrCapture err;
    std::vector<uint8_t> full(kMapBytes, 0);
    EXPECT_EQ(extent_map_save(owner.list, full.data(), full.size()), EXTENT_NO_MEMORY);
    EXPECT_NE(err.text().find("Not enough space in buffer to save map.\n"), std::string::npos);
    EXPECT_EQ(full, buffer);  // the records that fit were written
}

TEST(ExtentMap, ZeroLengthEndsTheMapAndTheBufferBoundsTheRead) {
    std::vector<uint8_t> buffer(kMapBytes, 0);
    // Record 2 is left all zero, and its zero length is the end mark.
    putRecord(buffer, 0, 4096, 512);
    putRecord(buffer, 1, 8192, 1024);
    putRecord(buffer, 3, 16384, 512);  // behind the end mark: ignored
    TVExtentList* loaded = nullptr;
    ASSERT_EQ(extent_map_load(buffer.data(), buffer.size(), &loaded, 1 << 20), EXTENT_OK);
    EXPECT_EQ(loaded->count, 2u);
    extent_list_free(loaded);

    // A zero length in the very first record gives an empty list and still counts as success,
    // although record 1 behind it remains filled.
    putRecord(buffer, 0, 4096, 0);
    ASSERT_EQ(extent_map_load(buffer.data(), buffer.size(), &loaded, 1 << 20), EXTENT_OK);
    EXPECT_EQ(loaded->count, 0u);
    extent_list_free(loaded);

    // 40 bytes hold two whole records; the odd 8 bytes are never read as one.
    std::vector<uint8_t> odd(40, 0x01);
    // Each record has a start and length of 0x0101010101010101. Their sum does not wrap and stays
    // below the container size, so the records pass the bounds check.
    ASSERT_EQ(extent_map_load(odd.data(), odd.size(), &loaded, kHuge), EXTENT_OK);
    EXPECT_EQ(loaded->count, 2u);
    extent_list_free(loaded);
}

TEST(ExtentMap, MalformedOrMissingInputIsRefused) {
    struct Case {
        const char* name;
        uint64_t start, length, containerSize;
    };
    // The first case ends one byte past its container. The last one wraps round to 411, so a check
    // that only compared the computed end with the size would let it through.
    const Case cases[] = {
        {"past the container's end", 1 << 20, 4096, (1 << 20) + 4095},
        {"start beyond the container", 5 << 20, 512, 1 << 20},
        {"start plus length wraps", kHuge - 100, 512, kHuge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buffer(64, 0);
        // A valid record comes first, so the message must name record 1, and loaded must stay null
        // even though one record was good.
        putRecord(buffer, 0, 4096, 512);
        putRecord(buffer, 1, c.start, c.length);
        TVExtentList* loaded = nullptr;
        StderrCapture err;
        EXPECT_EQ(extent_map_load(buffer.data(), buffer.size(), &loaded, c.containerSize), EXTENT_NOT_FOUND);
        EXPECT_EQ(loaded, nullptr);
        EXPECT_NE(err.text().find("Map record 1 lies outside the container.\n"), std::string::npos);
    }

    StderrCapture err;
    std::vector<uint8_t> buffer(32, 0);
    TVExtentList* loaded = nullptr;
    EXPECT_EQ(extent_map_load(nullptr, 32, &loaded, 1), EXTENT_MISSING_ARGUMENT);
    EXPECT_EQ(extent_map_load(buffer.data(), 0, &loaded, 1), EXTENT_MISSING_ARGUMENT);
    EXPECT_EQ(extent_map_load(buffer.data(), 32, nullptr, 1), EXTENT_MISSING_ARGUMENT);
    ListOwner empty;
    // Saving treats a list without runs like a missing list.
    EXPECT_EQ(extent_map_save(empty.list, buffer.data(), buffer.size()), EXTENT_MISSING_ARGUMENT);
    EXPECT_EQ(extent_map_save(nullptr, buffer.data(), buffer.size()), EXTENT_MISSING_ARGUMENT);
    std::string text = err.text();
    for (const char* line : {"Cannot load map from an empty buffer.\n", "Empty map buffer.\n", "Empty map came.\n",
                             "One of the parameters is empty but it mustn't.\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

// Lays out a volume of 3500 logical bytes: 0 to 999 lie at 10000, 1000 to 1499 at 20000, and 1500
// to 3499 at 30000.
class ExtentRangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ListOwner owner;
        extent_list_add(owner.list, 10000, 1000);
        extent_list_add(owner.list, 50000, 0);  // an empty run yields no piece
        extent_list_add(owner.list, 20000, 500);
        extent_list_add(owner.list, 30000, 2000);
        // The list is freed when SetUp returns, so the table has to stand on its own for the rest
        // of the test.
        ASSERT_EQ(extent_list_to_table(owner.list, &table_, &count_), EXTENT_OK);
        // The empty run keeps its place in the table; it is left out only when a range is mapped.
        ASSERT_EQ(count_, 4u);
    }
    void TearDown() override {
        extent_table_free(&table_);
        // The free function gets the address of the pointer and must set it to null.
        EXPECT_EQ(table_, nullptr);
    }
    // Maps one range, checks the status and copies the pieces out before freeing them. If a
    // failing call leaves the pointer null and the count 0, the result is empty.
    std::vector<TVExtent> map(uint64_t offset, uint64_t length, int expected = EXTENT_OK) {
        TVExtent* pieces = nullptr;
        uint64_t n = 0;
        EXPECT_EQ(extent_map_range(table_, count_, offset, length, &pieces, &n), expected);
        std::vector<TVExtent> out(pieces, pieces + n);
        extent_pieces_free(&pieces);
        return out;
    }
    TVExtent* table_ = nullptr;
    uint64_t count_ = 0;
};

TEST_F(ExtentRangeTest, Cases) {
    struct Case {
        const char* name;
        uint64_t offset, length;
        std::vector<std::pair<uint64_t, uint64_t>> pieces;
    };
    // Offset 900 with length 300 takes the last 100 bytes of the first run at 10900, then 200 from
    // 20000. Offset 1200 is 200 bytes into the second run, which leaves 300 there and 700 for the
    // third. The last byte is 30000 + 1999 = 31999.
    const Case cases[] = {
        {"inside the first extent", 100, 200, {{10100, 200}}},
        {"whole volume: one piece per run", 0, 3500, {{10000, 1000}, {20000, 500}, {30000, 2000}}},
        {"crossing into the next run", 900, 300, {{10900, 100}, {20000, 200}}},
        {"starting at a run boundary", 1000, 500, {{20000, 500}}},
        {"ending inside the last run", 1200, 1000, {{20200, 300}, {30000, 700}}},
        {"last byte", 3499, 1, {{31999, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TVExtent> got = map(c.offset, c.length);
        ASSERT_EQ(got.size(), c.pieces.size());
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].start, c.pieces[k].first);
            EXPECT_EQ(got[k].length, c.pieces[k].second);
        }
    }
}

TEST_F(ExtentRangeTest, RangesThatTheTableDoesNotHold) {
    {
        StderrCapture err;
        // One byte too many refuses the whole range. No pieces come back, although the message
        // shows that three runs with 3500 bytes were walked.
        EXPECT_TRUE(map(0, 3501, EXTENT_NOT_FOUND).empty());
        std::string text = err.text();
        EXPECT_NE(text.find("Have not enough bytes to read in map.\n"), std::string::npos);
        EXPECT_NE(text.find("Read 3500 bytes, physical extents count is 3.\n"), std::string::npos) << text;
    }
    StderrCapture err;
    // Offset 3500 is the first byte behind the volume, so the search for the start fails and
    // prints a different message from a range that runs out later.
    EXPECT_TRUE(map(3500, 1, EXTENT_NOT_FOUND).empty());
    EXPECT_NE(err.text().find("Start is not found.\n"), std::string::npos);
}

TEST(ExtentTable, MissingArguments) {
    TVExtent* table = nullptr;
    uint64_t count = 0;
    EXPECT_EQ(extent_list_to_table(nullptr, &table, &count), EXTENT_MISSING_ARGUMENT);
    EXPECT_EQ(extent_table_free(nullptr), EXTENT_MISSING_ARGUMENT);
    TVExtent* pieces = nullptr;
    EXPECT_EQ(extent_map_range(nullptr, 0, 0, 1, &pieces, &count), EXTENT_MISSING_ARGUMENT);
    extent_pieces_free(nullptr);
}

}  // namespace
