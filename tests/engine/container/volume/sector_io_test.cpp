/*
 * Exercises the path from logical sectors to container bytes: a range is split at extent
 * boundaries, each sector gets its cipher value from its logical number, and the pieces are read
 * or written through the channel. Expected disk contents come from the test's own cipher helpers,
 * so both placement and encryption are verified. The iTVVolume methods answer 0 or 1 and the TV
 * functions a status code, over the same volume state. Volumes start read-only, so tests that
 * write through the methods clear that flag first. The last tests feed good and damaged extent
 * maps to the validation.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/container/extents/extent_list.h"
#include "engine/container/volume/itv_volume.h"
#include "engine/crypto/base/secure_memory.h"
#include "tests/engine/container/volume/volume_test_support.h"

namespace {

using namespace container_test;

// XTS takes all 64 bytes; the CBC comparisons use the first 32.
const Bytes kKey = randomBytes(64, 42);

class SectorIoTest : public ::testing::Test {
protected:
    void SetUp() override { registerCipherLibrary(); }
};

// Only stores the pointer to the list, which the caller goes on owning. With sectorNumberPlusOne
// set, sector 0 gets the value 1.
TVVolumeInfo layout(uint64_t offset, uint64_t size, TVExtentList* extents, uint32_t hidden = 0) {
    TVVolumeInfo info{};
    info.cipherId = 0xF0;
    info.sectorMode = kSectorModeXts;
    info.dataOffset = offset;
    info.dataSize = size;
    info.extents = extents;
    info.hidden = hidden;
    info.sectorNumberPlusOne = 1;
    return info;
}

TEST(SectorValue, PlusOneOrTheLowSixteenBitsInEveryLane) {
    TVVolume volume{};
    // 70000 is 0x11170; its low sixteen bits, 0x1170, fill all four lanes. The bits above are
    // lost, so in this form sector values repeat every 65536 sectors.
    EXPECT_EQ(TVSectorValue(&volume, 70000), 0x1170117011701170ULL);
    EXPECT_EQ(TVSectorValue(&volume, 3), 0x0003000300030003ULL);
    volume.sectorNumberPlusOne = 1;
    EXPECT_EQ(TVSectorValue(&volume, 70000), 70001u);
}

// Logical sectors 0-7 lie at 8192, sectors 8-23 at 65536.
class TwoExtentTest : public SectorIoTest {
protected:
    void SetUp() override {
        SectorIoTest::SetUp();
        TVExtentList* list = makeList({{8192, 4096}, {65536, 8192}});
        makeAesVolume(&volume, file.channel(), layout(8192, 12288, list), kKey);
        // The volume works from its own copy of the list, so this one can go at once.
        extent_list_free(list);
        volume.readOnly = 0;
    }
    // Sector 7 lies at 11776, while its neighbour 8 lies at 65536.
    static uint64_t physical(uint64_t sector) { return sector < 8 ? 8192 + sector * 512 : 65536 + (sector - 8) * 512; }

    TempContainer file{128 * 1024};
    iTVVolume volume;
};

TEST_F(TwoExtentTest, ReadsAndWritesSpanTheBoundary) {
    const Bytes plaintext = randomBytes(4 * 512, 1);
    // Sectors 6 and 7 end the first extent, 8 and 9 begin the second.
    ASSERT_EQ(volume.writeSectors(6, plaintext.data(), 4), 0);
    for (uint64_t s = 6; s < 10; ++s) {
        SCOPED_TRACE(s);
        const Bytes sector(plaintext.begin() + (s - 6) * 512, plaintext.begin() + (s - 5) * 512);
        // The sector value follows the logical number and not the place in the file: sector 8, the
        // first of the second extent, is enciphered with 9.
        EXPECT_EQ(file.read(physical(s), 512), xtsSectors(kKey, s + 1, sector, true));
    }
    Bytes back(4 * 512);
    ASSERT_EQ(volume.readSectors(6, back.data(), 4), 0);
    EXPECT_EQ(back, plaintext);

    // The same range straight through the volume state maps to two pieces.
    std::fill(back.begin(), back.end(), 0);
    ASSERT_EQ(TVReadVolumeSectors(&volume, 6, back.data(), 4), TV_OK);
    EXPECT_EQ(back, plaintext);
    const Bytes more = randomBytes(20 * 512, 2);
    ASSERT_EQ(TVWriteVolumeSectors(&volume, 2, more.data(), 20), TV_OK);
    // The write began at sector 2, so logical sector 12 holds the eleventh sector of the data.
    EXPECT_EQ(file.read(physical(12), 512),
              xtsSectors(kKey, 13, Bytes(more.begin() + 10 * 512, more.begin() + 11 * 512), true));

    // 12288 bytes in both extents together make 24 sectors, numbered 0 to 23.
    EXPECT_EQ(volume.getSectorCount(), 24u);
    Bytes one(512);
    EXPECT_EQ(volume.readSectors(24, one.data(), 1), 1);  // past the logical end
    EXPECT_EQ(volume.readSectors(23, one.data(), 2), 1);
    // An empty transfer right at the end is still within range.
    EXPECT_EQ(volume.readSectors(24, one.data(), 0), 0);
}

TEST_F(TwoExtentTest, CopySharesTheKeyAndLeavesItToTheSource) {
    const Bytes plaintext = randomBytes(4 * 512, 8);
    ASSERT_EQ(volume.writeSectors(6, plaintext.data(), 4), 0);
    TVVolume copy{};
    ASSERT_EQ(TVCopyVolume(&copy, &volume), TV_OK);
    EXPECT_EQ(copy.keyHandle, volume.keyHandle);
    // The key is shared, but each volume needs a cipher object of its own.
    EXPECT_NE(copy.cipher, volume.cipher);
    Bytes back(4 * 512);
    ASSERT_EQ(TVReadVolumeSectors(&copy, 6, back.data(), 4), TV_OK);
    EXPECT_EQ(back, plaintext);
    // Releasing the copy must leave the shared key alive. The buffer is zeroed afterwards, so the
    // next comparison proves that the source still deciphers.
    clearHelperContextVolume(&copy);
    std::fill(back.begin(), back.end(), 0);
    ASSERT_EQ(volume.readSectors(6, back.data(), 4), 0);
    EXPECT_EQ(back, plaintext);
}

// A copy whose cipher object cannot be set up for the source's cipher and
// mode says so at once instead of failing later with an unkeyed cipher.
TEST_F(TwoExtentTest, ACopyWhoseCipherCannotBeSetUpFails) {
    CipherBase* keyed = volume.cipher;
    std::unique_ptr<CipherBase> blank(cipher_new_object());  // never set up: no cipher, no mode
    // The source keeps its key but shows a cipher object without settings, which the copy cannot
    // reproduce.
    volume.cipher = blank.get();
    TVVolume copy{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(TVCopyVolume(&copy, &volume), TV_CIPHER_UNAVAILABLE);
    testing::internal::GetCapturedStderr();
    // The volume's own cipher has to be back before teardown. Otherwise the volume would be left
    // with the pointer to blank, which the unique_ptr deletes.
    volume.cipher = keyed;
    clearHelperContextVolume(&copy);
}

// The first write and read, across the extent boundary, set up the buffers. Later transfers are no
// longer than those, so the pointers must stay the same; a changed pointer would mean a new
// allocation.
TEST_F(TwoExtentTest, TransfersReuseThePerVolumeBuffers) {
    Bytes data = randomBytes(8 * 512, 3);
    ASSERT_EQ(volume.writeSectors(4, data.data(), 8), 0);
    ASSERT_EQ(volume.readSectors(4, data.data(), 8), 0);
    const TVExtent* pieces = volume.pieces;
    const uint8_t* scratch = volume.writeScratch;
    const uint64_t* ends = volume.checkEnds;
    ASSERT_TRUE(pieces && scratch && ends);
    for (uint64_t s = 0; s < 24; ++s) {
        // Five sectors at a time, cut down at the end: starting at sector 22, only 2 remain.
        const uint64_t n = 24 - s < 5 ? 24 - s : 5;
        ASSERT_EQ(volume.writeSectors(s, data.data(), n), 0);
        ASSERT_EQ(volume.readSectors(s, data.data(), n), 0);
    }
    EXPECT_EQ(volume.pieces, pieces);
    EXPECT_EQ(volume.writeScratch, scratch);
    EXPECT_EQ(volume.checkEnds, ends);
}

TEST_F(SectorIoTest, LargeWritesGoThroughTheBoundedScratch) {
    TempContainer file(3 * 1024 * 1024);
    iTVVolume volume;
    makeAesVolume(&volume, file.channel(), layout(4096, 2 * 1024 * 1024, nullptr), kKey);
    volume.readOnly = 0;
    // 2049 sectors, one more than a full MiB, so the length is not a round number of large chunks.
    const Bytes plaintext = randomBytes(1024 * 1024 + 512, 4);
    ASSERT_EQ(volume.writeSectors(7, plaintext.data(), plaintext.size() / 512), 0);
    const uint8_t* scratch = volume.writeScratch;
    // The scratch has the fixed chunk size and does not grow with the length of the transfer.
    EXPECT_EQ(secure_size(scratch), kVolumeWriteChunkBytes);
    Bytes back(plaintext.size());
    ASSERT_EQ(volume.readSectors(7, back.data(), back.size() / 512), 0);
    EXPECT_EQ(back, plaintext);
    // The last sector is 7 + 2049 - 1 = 2055, enciphered with 2056. It would show a value that
    // restarted or slipped between chunks.
    const uint64_t last = 7 + plaintext.size() / 512 - 1;
    EXPECT_EQ(file.read(4096 + last * 512, 512),
              xtsSectors(kKey, last + 1, Bytes(plaintext.end() - 512, plaintext.end()), true));
    ASSERT_EQ(volume.writeSectors(0, plaintext.data(), 600), 0);
    // A shorter write afterwards keeps the same buffer.
    EXPECT_EQ(volume.writeScratch, scratch);
}

// Long transfers go to the cipher in pieces; on disk every sector still has
// the value one run gives it, in both sector-number forms.
TEST_F(SectorIoTest, LongTransfersKeepTheSectorValuesOfOneRun) {
    const Bytes table = randomBytes(512, 12);
    const Bytes plaintext = randomBytes(600 * 512, 13);
    for (uint32_t mode : {kSectorModeXts, kSectorModeCbc}) {
        for (uint8_t plusOne : {0, 1}) {
            SCOPED_TRACE(std::to_string(mode) + (plusOne ? " plus one" : " lanes"));
            TempContainer file(4096 + 1024 * 512);
            TVVolume volume{};
            TVVolumeInfo info = layout(4096, 1024 * 512, nullptr);
            info.sectorMode = mode;
            info.sectorNumberPlusOne = plusOne;
            makeAesVolume(&volume, file.channel(), info, kKey, table);
            ASSERT_EQ(TVWriteVolumeSectors(&volume, 7, plaintext.data(), 600), TV_OK);
            // In the lane form, sector 7 gives 0x0007000700070007.
            const uint64_t first = TVSectorValue(&volume, 7);
            // The first and last sectors of the transfer, and those on both sides of 256 and 512.
            for (uint64_t j : {0, 255, 256, 511, 512, 599}) {
                SCOPED_TRACE(j);
                const Bytes sector(plaintext.begin() + j * 512, plaintext.begin() + (j + 1) * 512);
                // The two modes count differently in the lane form. XTS adds j to the value of the
                // first sector, so j = 1 gives 0x0007000700070008; CBC takes a new value for each
                // sector, which gives 0x0008000800080008. With plus one, both give 9.
                const Bytes expected = mode == kSectorModeXts ? xtsSectors(kKey, first + j, sector, true)
                                                              : cbcSector(Bytes(kKey.begin(), kKey.begin() + 32), table,
                                                                          TVSectorValue(&volume, 7 + j), sector, true);
                EXPECT_EQ(file.read(4096 + (7 + j) * 512, 512), expected);
            }
            Bytes back(plaintext.size());
            ASSERT_EQ(TVReadVolumeSectors(&volume, 7, back.data(), 600), TV_OK);
            EXPECT_EQ(back, plaintext);
            TVReleaseVolume(&volume);
        }
    }
}

// Long reads are read and deciphered in slices side by side when the channel
// allows it; through a channel that takes one reader at a time they are read
// whole by one thread and then deciphered in slices. Slices that cut across
// extents, in every sector mode, give the same bytes either way; a container
// cut short fails the read.
TEST_F(SectorIoTest, LongReadsAcrossExtentsMatchPieceByPieceReads) {
    const Bytes table = randomBytes(512, 21);
    // Logical 0-99 KiB at 8 KiB, 100-399 KiB at 600 KiB, 400-523 KiB at 200 KiB.
    TVExtentList* list = makeList({{8192, 100 * 1024}, {600 * 1024, 300 * 1024}, {200 * 1024, 124 * 1024}});
    const uint64_t sectors = 524 * 2;
    const Bytes plaintext = randomBytes(sectors * 512, 22);
    for (uint32_t mode : {kSectorModeXts, kSectorModeCbc, kSectorModeLrw}) {
        SCOPED_TRACE(mode);
        TempContainer file(1024 * 1024);
        // Both volumes lie over the same file with the same key and layout and differ only in
        // their channel. The data is written once, through sliced, and read through both.
        TVVolume sliced{}, pieceByPiece{};
        makeAesVolume(&sliced, file.channel(), layout(8192, 524 * 1024, list), kKey, table);
        CountingChannel serial(file.channel());  // answers no to parallel reads
        makeAesVolume(&pieceByPiece, &serial, layout(8192, 524 * 1024, list), kKey, table);
        ASSERT_EQ(TVWriteVolumeSectors(&sliced, 0, plaintext.data(), sectors), TV_OK);
        // The extents meet at sectors 200 and 800. The second range, 150 to 849, crosses both
        // places; the third, 199 to 711, starts on the last sector before the first of them.
        for (auto [first, count] : {std::pair<uint64_t, uint64_t>{0, sectors}, {150, 700}, {199, 513}}) {
            SCOPED_TRACE(first);
            Bytes viaSlices(count * 512), viaPieces(count * 512);
            ASSERT_EQ(TVReadVolumeSectors(&sliced, first, viaSlices.data(), count), TV_OK);
            ASSERT_EQ(TVReadVolumeSectors(&pieceByPiece, first, viaPieces.data(), count), TV_OK);
            EXPECT_EQ(viaSlices, Bytes(plaintext.begin() + first * 512, plaintext.begin() + (first + count) * 512));
            EXPECT_EQ(viaSlices, viaPieces);
        }
        // Shows that the volume heeded the channel's answer and did not send it a second reader in
        // the meantime.
        EXPECT_EQ(serial.mostReadersAtOnce.load(), 1);
        // The middle extent reaches from 600 to 900 KiB. The last one, at 200 KiB, still lies
        // within the file, so a read that fails only in the middle has to fail as a whole.
        file.resize(800 * 1024);  // the middle extent now ends past the file
        Bytes all(sectors * 512);
        testing::internal::CaptureStderr();
        EXPECT_EQ(TVReadVolumeSectors(&sliced, 0, all.data(), sectors), TV_CHANNEL_ERROR);
        EXPECT_EQ(TVReadVolumeSectors(&pieceByPiece, 0, all.data(), sectors), TV_CHANNEL_ERROR);
        testing::internal::GetCapturedStderr();
        TVReleaseVolume(&sliced);
        TVReleaseVolume(&pieceByPiece);
    }
    // The list served every volume of the loop and is freed once, as the volumes keep copies.
    extent_list_free(list);
}

TEST_F(SectorIoTest, WriteSlotHonoursReadOnlyAndShortContainers) {
    TempContainer file(4096 + 64 * 1024);
    iTVVolume volume;
    makeAesVolume(&volume, file.channel(), layout(4096, 64 * 1024, nullptr), kKey);
    const Bytes data = randomBytes(512, 6);
    EXPECT_EQ(volume.readOnly, 1);  // a new volume is read-only
    // The refusal comes back as 1 and, as the next line checks, leaves the sector on disk
    // untouched.
    EXPECT_EQ(volume.writeSectors(0, data.data(), 1), 1);
    EXPECT_EQ(file.read(4096, 512), Bytes(512, 0));

    volume.readOnly = 0;
    file.resize(4096 + 32 * 1024);  // shorter than the data area
    // Sector 0 itself still lies inside the file. The write is refused because the data area as a
    // whole, 64 KiB from 4096, no longer fits.
    EXPECT_EQ(volume.writeSectors(0, data.data(), 1), 1);
    EXPECT_EQ(file.read(4096, 512), Bytes(512, 0));

    file.resize(4096 + 64 * 1024);
    // With the old size back, the same volume accepts the write, so the earlier refusal does not
    // stick.
    EXPECT_EQ(volume.writeSectors(0, data.data(), 1), 0);
    Bytes back(512);
    ASSERT_EQ(volume.readSectors(0, back.data(), 1), 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(volume.flush(), 0);
}

TEST_F(SectorIoTest, HiddenPartSplitsAtItsExtentsAndCountsThem) {
    TempContainer file(256 * 1024);
    iTVVolume volume;
    TVExtentList* list = makeList({{8192, 4096}, {200 * 1024, 8192}});
    makeAesVolume(&volume, file.channel(), layout(128 * 1024, 4096, list, 1), kKey);
    extent_list_free(list);
    // For a hidden part the extents alone count: 4096 + 8192 bytes make 24 sectors, although
    // dataSize is only 4096.
    EXPECT_EQ(volume.getSectorCount(), 24u);
    Bytes none;
    // An empty vector may hand out a null pointer, which a read of no sectors has to accept.
    EXPECT_EQ(volume.readSectors(0, none.data(), 0), 0);
    Bytes all(24 * 512);
    EXPECT_EQ(volume.readSectors(0, all.data(), 24), 0);
    EXPECT_EQ(volume.readSectors(0, all.data(), 25), 1);
    EXPECT_EQ(volume.readSectors(24, all.data(), 1), 1);
}

TEST_F(SectorIoTest, ChannelFailuresGive18) {
    TempContainer file(16 * 1024);
    TVVolume volume{};
    makeAesVolume(&volume, file.channel(), layout(4096, 64 * 1024, nullptr), kKey);
    Bytes sector(512);
    // Sector 100 would lie at 55296, inside the 64 KiB data area but behind the end of the 16 KiB
    // file.
    EXPECT_EQ(TVReadVolumeSectors(&volume, 100, sector.data(), 1), TV_CHANNEL_ERROR);  // past the file's end
    // The data area has 128 sectors, so 128 is the first number outside it.
    EXPECT_EQ(TVReadVolumeSectors(&volume, 128, sector.data(), 1), TV_CHANNEL_ERROR);  // past the data area
    TVReleaseVolume(&volume);
    // The released volume can still be passed in: the read fails with a code, and a second release
    // is allowed.
    EXPECT_EQ(TVReadVolumeSectors(&volume, 0, sector.data(), 1), TV_CHANNEL_ERROR);  // no channel
    TVReleaseVolume(&volume);
}

struct MapCase {
    const char* name;
    uint32_t hidden;
    uint64_t offset;
    uint64_t size;
    std::vector<TVExtent> extents;  // none: no list
    bool accepted;
    // Compared only for accepted maps; the refused cases carry 0.
    uint64_t logicalSize;
};

class ExtentMapTest : public ::testing::TestWithParam<MapCase> {};

TEST_P(ExtentMapTest, ChecksEveryRule) {
    const MapCase& c = GetParam();
    constexpr uint64_t kContainer = 1024 * 1024;
    TVVolume volume{};
    // With hidden set, dataOffset and dataSize describe the map block, and the data lies in the
    // extents. In the case "Hidden" the logical size is therefore 4 KiB + 8 KiB = 12 KiB, without
    // the 4 KiB of the block at 512 KiB, which no extent may touch.
    volume.hidden = c.hidden;
    volume.dataOffset = c.offset;
    volume.dataSize = c.size;
    // Without extents the volume keeps a null list: a plain volume is then one single area, while
    // a hidden one is refused.
    if (!c.extents.empty()) {
        volume.extents = extent_list_new();
        for (const TVExtent& e : c.extents) extent_list_add(volume.extents, e.start, e.length);
    }
    TVExtentBoundaries bounds{};
    EXPECT_EQ(TVValidateExtentMap(&volume, kContainer, &bounds), c.accepted);
    if (c.accepted) {
        EXPECT_EQ(bounds.logicalSize, c.logicalSize);
        // The ends are running totals of the logical size, so the last one equals the whole. An
        // accepted map has at least one entry, even without a list.
        EXPECT_EQ(bounds.ends[bounds.count - 1], c.logicalSize);
    }
    TVReleaseVolume(&volume);
}

constexpr uint64_t K = 1024;
// A refused case is meant to break one rule while keeping others. "Overlapping" has lengths that
// add up to the 12 KiB of dataSize, so only the shared range from 8 to 12 KiB is wrong.
// "BeyondContainer" starts 512 bytes before the end of the 1 MiB container and is 2 KiB long.
// "HiddenOverMapBlock" covers 512 bytes on each side of 512 KiB and so runs into the block.
INSTANTIATE_TEST_SUITE_P(
    Volumes, ExtentMapTest,
    ::testing::Values(MapCase{"SingleArea", 0, 4 * K, 64 * K, {}, true, 64 * K},
                      MapCase{"TwoExtents", 0, 4 * K, 8 * K, {{4 * K, 4 * K}, {64 * K, 4 * K}}, true, 8 * K},
                      MapCase{"SumDiffersFromDataSize", 0, 4 * K, 12 * K, {{4 * K, 4 * K}, {64 * K, 4 * K}}, false, 0},
                      MapCase{"Overlapping", 0, 4 * K, 12 * K, {{4 * K, 8 * K}, {8 * K, 4 * K}}, false, 0},
                      MapCase{"BelowDataOffset", 0, 8 * K, 4 * K, {{4 * K, 4 * K}}, false, 0},
                      MapCase{"MisalignedLength", 0, 4 * K, 1000, {{4 * K, 1000}}, false, 0},
                      MapCase{"BeyondContainer", 0, 4 * K, 2 * K, {{1024 * K - 512, 2 * K}}, false, 0},
                      MapCase{"DataAreaBeyondContainer", 0, 4 * K, 1024 * K, {}, false, 0},
                      MapCase{"MisalignedOffset", 0, 4 * K + 1, 4 * K, {}, false, 0},
                      MapCase{"Hidden", 1, 512 * K, 4 * K, {{8 * K, 4 * K}, {600 * K, 8 * K}}, true, 12 * K},
                      MapCase{"HiddenOverMapBlock", 1, 512 * K, 4 * K, {{512 * K - 512, 1 * K}}, false, 0},
                      MapCase{"HiddenBelow4096", 1, 512 * K, 4 * K, {{2 * K, 4 * K}}, false, 0},
                      MapCase{"HiddenWithoutList", 1, 512 * K, 4 * K, {}, false, 0},
                      MapCase{"HiddenMapBlockSize", 1, 512 * K, 8 * K, {{8 * K, 4 * K}}, false, 0},
                      MapCase{"HiddenMapBlockPastEnd", 1, 1024 * K - 2 * K, 4 * K, {{8 * K, 4 * K}}, false, 0}),
    [](const ::testing::TestParamInfo<MapCase>& info) { return std::string(info.param.name); });

// Starts from a good map and damages one thing at a time, undoing it before the next, so each
// refusal has a single cause.
TEST(ExtentMap, RefusesCyclesWrongCountsAndNoContainer) {
    TVVolume volume{};
    volume.dataOffset = 4096;
    volume.dataSize = 8192;
    volume.extents = makeList({{4096, 4096}, {16384, 4096}});
    TVExtentBoundaries bounds{};
    // The map is the same one accepted on the next line; a container size of 0 alone has it
    // refused.
    EXPECT_FALSE(TVValidateExtentMap(&volume, 0, &bounds));
    ASSERT_TRUE(TVValidateExtentMap(&volume, 65536, &bounds));

    TVExtentNode* last = volume.extents->last;
    // Following next would never reach a null pointer here, so the validation cannot rely on the
    // end of the list alone.
    last->next = volume.extents->first;  // a cycle
    EXPECT_FALSE(TVValidateExtentMap(&volume, 65536, &bounds));
    // The link is undone so that the count cases below work on an intact chain, and the release at
    // the end does too.
    last->next = nullptr;

    // The chain has two nodes. A stored count above it and one below it both have to be noticed.
    volume.extents->count = 3;
    EXPECT_FALSE(TVValidateExtentMap(&volume, 65536, &bounds));
    volume.extents->count = 1;
    EXPECT_FALSE(TVValidateExtentMap(&volume, 65536, &bounds));
    volume.extents->count = 2;
    EXPECT_TRUE(TVValidateExtentMap(&volume, 65536, &bounds));
    EXPECT_EQ(bounds.count, 2u);
    // The end is logical: the first extent ends at 4096 in the volume, though at 8192 in the
    // container.
    EXPECT_EQ(bounds.ends[0], 4096u);
    TVReleaseVolume(&volume);
}

}  // namespace
