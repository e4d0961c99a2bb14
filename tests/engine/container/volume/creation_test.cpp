/*
 * Creates containers with the legacy and the current key generator, opens them again by password
 * and compares the sectors on disk with ones enciphered independently by the test helpers. That
 * pins the on-disk format: a matching error in the writing and reading paths would survive a mere
 * round trip. Further tests open a hand-made header without encryption, follow a refused creation
 * through its return code, log and context, and watch the random fill of a data area. The tests
 * share a process-wide seed pool, which the fixture drains around each of them.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "engine/container/legacy/qksha_layout.h"
#include "engine/container/volume/key_generator.h"
#include "engine/container/volume/password_operations.h"
#include "tests/engine/container/volume/volume_test_support.h"
#include "tests/engine/crypto/base/stderr_capture.h"

namespace {

using namespace container_test;

constexpr uint64_t kContainerBytes = 16 * 1024 * 1024;

// Draining on both sides keeps seed of one test out of the next. The legacy test depends on this,
// as it recomputes the master key from exactly the 128 bytes it added.
class CreationTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerCipherLibrary();
        drainSeedPool();
    }
    void TearDown() override { drainSeedPool(); }
};

TEST_F(CreationTest, LegacyContainerReadsBackAndMatchesOpenSSLOnDisk) {
    TempContainer file(kContainerBytes);
    const Bytes seed = randomBytes(128, 21);
    ASSERT_TRUE(seed_pool_add(seed.data(), 128));
    CreatingGetter creator("volume password", kKeyGeneratorLegacy, kSectorModeCbc, kContainerBytes - 4096);
    const Bytes plaintext = createContainer(file, creator, 100);

    cPwdGetReady reader("volume password");
    Context open(file.channel(), &reader, kOpenModeDecode);
    ASSERT_EQ(TVDecodeVolume_pwdObj(open.get()), TV_OK);
    EXPECT_EQ(open->header->keyGenerator->id, kKeyGeneratorLegacy);
    Bytes sector(512);
    ASSERT_EQ(TVReadVolumeSectors(&open->volumeState, 5, sector.data(), 1), TV_OK);
    // The read asked for one sector at 5, which is bytes 2560 to 3071 of the plaintext.
    EXPECT_EQ(sector, Bytes(plaintext.begin() + 5 * 512, plaintext.begin() + 6 * 512));

    // The master key is the seed's split expansion; the slot that opened hands
    // out its sector seed, under which the key block deciphers to the table W.
    Bytes master = doubleSha256(seed.data(), 128);
    // The first half of the master key hashes all 128 seed bytes, the second half only the last
    // 64. Each hash gives 32 bytes, so master ends up 64 bytes long.
    const Bytes tail = doubleSha256(seed.data() + 64, 64);
    master.insert(master.end(), tail.begin(), tail.end());
    // The length is asserted first because the lines below read raw offsets: the master key at 0
    // to 63 and the slot's seed at 72 to 79.
    ASSERT_EQ(open->keyData.length(), 80);
    EXPECT_EQ(Bytes(open->keyData.data(), open->keyData.data() + 64), master);
    uint64_t slotSeed = 0;
    std::memcpy(&slotSeed, open->keyData.data() + 72, 8);
    const Bytes k1(master.begin(), master.begin() + 32);
    // The last argument false deciphers. The table itself is stored enciphered under an all-zero
    // table, with slotSeed as its sector value; the plain table is then what the data sector below
    // is enciphered with.
    const Bytes table = cbcSector(k1, Bytes(512, 0), slotSeed, file.read(512 + 836, 512), false);
    // Sector 5 is enciphered with the sector value 6.
    EXPECT_EQ(file.read(2048 + 5 * 512, 512), cbcSector(k1, table, 6, sector, true));
}

TEST_F(CreationTest, CurrentContainerReadsBackAndMatchesOpenSSLXtsOnDisk) {
    TempContainer file(kContainerBytes);
    addSeed(4);
    CreatingGetter creator("volume password", TV_DEFAULT_KEY_GENERATOR, kSectorModeXts, kContainerBytes);
    const Bytes plaintext = createContainer(file, creator, 100);
    uint32_t kind = 0;
    ASSERT_EQ(TVGetKeyGenerator(file.channel(), &kind, nullptr), TV_OK);  // the legacy probe passed it on
    EXPECT_EQ(kind, 1u);

    cPwdGetReady reader("volume password");
    Context open(file.channel(), &reader, kOpenModeDecode);
    ASSERT_EQ(TVDecodeVolume_pwdObj(open.get()), TV_OK);
    EXPECT_EQ(open->header->keyGenerator->id, kKeyGeneratorCurrent);
    Bytes sector(512);
    ASSERT_EQ(TVReadVolumeSectors(&open->volumeState, 5, sector.data(), 1), TV_OK);
    EXPECT_EQ(sector, Bytes(plaintext.begin() + 5 * 512, plaintext.begin() + 6 * 512));

    // The unlocked data block carries the 64-byte XTS key at 26.
    ASSERT_EQ(open->keyData.length(), 90);
    const Bytes key(open->keyData.data() + 26, open->keyData.data() + 90);
    // The data area starts at 4096 here, so sector 5 lies at byte 6656. As in the legacy
    // container, its sector value is the number plus one.
    EXPECT_EQ(file.read(4096 + 5 * 512, 512), xtsSectors(key, 6, sector, true));
}

TEST_F(CreationTest, VolumeWithoutKeyRecordReadsThePlainDataArea) {
    TempContainer file(64 * 1024);
    // The header is laid out by hand; the fields not set below stay zero.
    Bytes sector(512, 0);
    std::memcpy(sector.data() + 3, "ZEZOV94 ", 8);
    std::memcpy(sector.data() + 43, "CRYPTED_DSK", 11);
    sector[32] = 16;    // 16 sectors
    sector[489] = 8;    // data at 2048
    sector[496] = 254;  // no encryption
    sector[500] = 254;  // no key record
    file.write(0, sector);
    const Bytes data = randomBytes(16 * 512, 5);
    file.write(2048, data);

    cPwdGetReady reader("any password");
    Context open(file.channel(), &reader, kOpenModeDecode);
    ASSERT_EQ(TVDecodeVolume_pwdObj(open.get()), TV_OK);
    // No key is set up for such a volume, so the read below has to return the stored bytes
    // unchanged, and the password given plays no part.
    EXPECT_EQ(open->volumeState.keyHandle, nullptr);
    Bytes read(16 * 512);
    ASSERT_EQ(TVReadVolumeSectors(&open->volumeState, 0, read.data(), 16), TV_OK);
    EXPECT_EQ(read, data);
}

TEST_F(CreationTest, FailuresAreLoggedAndLeaveNoHeader) {
    TempContainer file(64 * 1024);
    Context none(file.channel(), nullptr, kOpenModeReadWrite);
    EXPECT_EQ(TVCreateContainer(none.get()), TV_INVALID);

    // With seed in the pool, the refusal below comes from pairing the legacy generator with XTS
    // and not from a lack of seed.
    addSeed(1);
    CreatingGetter xtsLegacy("pw", kKeyGeneratorLegacy, kSectorModeXts, 32 * 1024);
    Context refused(file.channel(), &xtsLegacy, kOpenModeReadWrite);
    // Capturing starts after the first failure, so the text examined belongs to the refused XTS
    // creation alone.
    StderrCapture err;
    EXPECT_EQ(TVCreateContainer(refused.get()), TV_CIPHER_UNAVAILABLE);
    EXPECT_NE(err.text().find("Error 13 in header initialization"), std::string::npos);
    EXPECT_EQ(refused->header, nullptr);
    EXPECT_EQ(refused->volumeState.cipher, nullptr);
    // The refused context has no header to back up, which is reported as a missing argument.
    EXPECT_EQ(TVWriteKeyBlockBackup(refused.get(), file.channel(), 2), TV_MISSING_ARGUMENT);
}

TEST_F(CreationTest, RandomFillCoversExactlyTheDataAreaAndCanBeCancelled) {
    TempContainer file(3 * 1024 * 1024);
    TVVolume volume{};
    volume.channel = file.channel();
    volume.dataOffset = 4096;
    // Two full MiB and one sector more, so that the fill has to end with a short step.
    volume.dataSize = 2 * 1024 * 1024 + 512;
    // Static storage lets the lambda reach the vector without a capture. It outlives the test
    // body, hence the clear before use.
    static std::vector<uint64_t> steps;
    steps.clear();
    auto record = [](uint64_t position, uint64_t end, cProgressActor*) {
        steps.push_back(position);
        // A nonzero answer lets the fill go on and 0 cancels it; end is nonzero here, so this
        // callback lets it run through.
        return end ? 1 : 0;
    };
    ASSERT_EQ(TVFillVolumeRandom(&volume, record, nullptr), TV_OK);
    // Positions are container offsets reached after a step, not byte counts: 1052672, 2101248 and
    // at last 2101760, the end of the data area.
    EXPECT_EQ(steps, (std::vector<uint64_t>{4096 + 1048576, 4096 + 2097152, 4096 + 2097152 + 512}));
    EXPECT_EQ(file.read(0, 4096), Bytes(4096, 0));
    // The 512 bytes right behind the area still exist in the 3 MiB file and have to remain zero,
    // as do the 4096 bytes in front of it.
    EXPECT_EQ(file.read(4096 + volume.dataSize, 512), Bytes(512, 0));
    EXPECT_NE(file.read(4096, 512), Bytes(512, 0));

    auto cancel = [](uint64_t, uint64_t, cProgressActor*) { return 0; };
    EXPECT_EQ(TVFillVolumeRandom(&volume, cancel, nullptr), TV_CANCELLED);
}

}  // namespace
