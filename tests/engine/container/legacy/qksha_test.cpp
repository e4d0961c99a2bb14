#include "engine/container/legacy/qksha_header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "engine/container/engine_status.h"
#include "engine/container/getters/pwd_get.h"
#include "engine/container/legacy/qksha_keys.h"
#include "engine/container/volume/key_generator.h"
#include "engine/crypto/hashes/seed_expanders.h"
#include "tests/engine/container/container_test_support.h"

namespace {

using namespace container_test;
using namespace qksha;

constexpr uint32_t kAes = 0xF0;
constexpr uint64_t kLegacyDataBytes = 64 * 1024;

uint32_t u32At(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }

TVPasswordRecord passwordRecord(const char* text) {
    cPwdGetReady getter(text);
    return getter.password;
}

class QkshaHeaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerCipherLibrary();
        drainSeedPool();
    }
    void TearDown() override { drainSeedPool(); }

    std::unique_ptr<QKSHA_Header> create(const char* password) {
        addSeed(1);
        auto header = std::make_unique<QKSHA_Header>();
        TVPasswordRecord record = passwordRecord(password);
        EXPECT_EQ(header->initHeaderDefault(kAes, kSectorModeCbc, kLegacyDataBytes, "legacy volume", &record), TV_OK);
        return header;
    }

    // Writes the header to the file and reads it back through the generator.
    std::unique_ptr<QKSHA_Header> roundTrip(QKSHA_Header& header) {
        EXPECT_EQ(header.saveToChannel(file.channel(), 2), TV_OK);
        return std::unique_ptr<QKSHA_Header>(static_cast<QKSHA_Header*>(open_header(file.channel(), nullptr)));
    }

    std::unique_ptr<QKSHA_Header> openRaw(const Bytes& sector, const Bytes& record) {
        file.write(0, sector);
        if (!record.empty()) file.write(kHeaderSectorBytes, record);
        return std::unique_ptr<QKSHA_Header>(static_cast<QKSHA_Header*>(open_header(file.channel(), nullptr)));
    }

    int verify(QKSHA_Header& header, const char* password, TVVolumeInfo* info = nullptr) {
        TVVolumeInfo local{};
        TVPasswordRecord record = passwordRecord(password);
        const int r = header.verifyPassword(&record, info ? info : &local, nullptr, nullptr);
        if (!info) extent_list_free(local.extents);
        return r;
    }

    std::string slotListing(QKSHA_Header& header) {
        uint64_t size = 0;
        EXPECT_EQ(header.describeKeySlots(nullptr, &size, nullptr), 1);
        std::string text(size, '\0');
        EXPECT_EQ(header.describeKeySlots(text.data(), &size, nullptr), 0);
        text.resize(size - 1);
        return text;
    }

    TempContainer file{kLegacyDataBytes + 4096};
};

TEST(QkshaKeys, SplitExpansionMatchesOpenSSL) {
    // A password of 64 bytes or more gives two halves: from the whole password
    // and from its second half.
    const std::string longPassword(70, 'x');
    uint8_t key[64];
    ASSERT_EQ(password_key(kHashTagSha256, reinterpret_cast<const uint8_t*>(longPassword.data()), 70, key), TV_OK);
    Bytes expected = doubleSha256(reinterpret_cast<const uint8_t*>(longPassword.data()), 70);
    const Bytes second = doubleSha256(reinterpret_cast<const uint8_t*>(longPassword.data()) + 35, 35);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(Bytes(key, key + 64), expected);

    // A shorter one is a single expansion; SHA-1 keys always are.
    const uint8_t shortPassword[] = "secret";
    uint8_t single[64];
    ASSERT_EQ(sha256_expand_seed(single, 64, shortPassword, 6), 0);
    ASSERT_EQ(password_key(kHashTagSha256, shortPassword, 6, key), TV_OK);
    EXPECT_EQ(Bytes(key, key + 64), Bytes(single, single + 64));
    ASSERT_EQ(sha1_expand_seed(single, 64, shortPassword, 6), 0);
    ASSERT_EQ(password_key(kHashTagSha1, shortPassword, 6, key), TV_OK);
    EXPECT_EQ(Bytes(key, key + 64), Bytes(single, single + 64));

    // A master key is the split expansion of 128 seed-pool bytes.
    drainSeedPool();
    const Bytes seed = randomBytes(128, 3);
    ASSERT_TRUE(seed_pool_add(seed.data(), 128));
    ASSERT_EQ(master_key(kHashTagSha256, key), TV_OK);
    expected = doubleSha256(seed.data(), 128);
    const Bytes tail = doubleSha256(seed.data() + 64, 64);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(Bytes(key, key + 64), expected);
    EXPECT_EQ(master_key(kHashTagSha256, key), TV_CANCELLED);  // the pool is empty now
}

TEST_F(QkshaHeaderTest, CreatedHeaderReopensWithItsRecord) {
    auto created = create("correct horse");
    auto header = roundTrip(*created);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->keyGenerator, nullptr);  // attached by the volume layer's probe

    const uint8_t* sector = header->sector();
    EXPECT_EQ(Bytes(sector, sector + 3), (Bytes{0xEB, 0x3C, 0x90}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sector + 3), 8), "ZEZOV94 ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sector + 43), 11), "CRYPTED_DSK");
    EXPECT_EQ(u32At(sector + 32), kLegacyDataBytes / 512);
    EXPECT_EQ(u32At(sector + 484), 1380u);
    EXPECT_EQ(u32At(sector + 488), 2048u);
    EXPECT_EQ(u32At(sector + 496), kAes);
    EXPECT_EQ(u32At(sector + 500), 3u);
    EXPECT_EQ(sector[130], 7);
    EXPECT_EQ(sector[200], 0x30);  // creation fill

    const uint8_t* record = header->record();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record)), "ZEZOV03");
    const uint32_t fields[] = {1, kAes, kHashTagSha256, 1380, 100, 8, 2};
    for (size_t i = 0; i < std::size(fields); ++i) EXPECT_EQ(u32At(record + 8 + 4 * i), fields[i]) << i;
    EXPECT_EQ(digest("SHA256", record, 836), Bytes(record + 1348, record + 1380));
    EXPECT_EQ(u32At(record + 36 + 96), 0xFFFFFFF2u);        // the password
    EXPECT_EQ(u32At(record + 36 + 100 + 96), 0xFFFFFFF4u);  // the verification slot
    for (unsigned k = 2; k < 8; ++k) EXPECT_EQ(u32At(record + 36 + 100 * k + 96), 0xFFFFFFF1u);

    TVVolumeInfo info{};
    ASSERT_EQ(verify(*header, "correct horse", &info), TV_OK);
    EXPECT_EQ(info.cipherId, kAes);
    EXPECT_EQ(info.sectorMode, kSectorModeCbc);
    EXPECT_EQ(info.hashId, kHashTagSha256);
    EXPECT_EQ(info.hidden, 0u);
    EXPECT_EQ(info.dataOffset, 2048u);
    EXPECT_EQ(info.dataSize, kLegacyDataBytes);
    EXPECT_EQ(info.sectorNumberPlusOne, 1);
    EXPECT_STREQ(info.description, "legacy volume");
    ASSERT_TRUE(info.extents);
    EXPECT_EQ(info.extents->count, 1u);
    extent_list_free(info.extents);
    EXPECT_EQ(verify(*header, "wrong horse"), TV_WRONG_PASSWORD);

    EXPECT_EQ(slotListing(*header), "0) Occupied key block\t \n1) Verification key block\t \n");
    EXPECT_STREQ(header->getName(), "SHA-256");
    EXPECT_EQ(header->countKeySlots(), 1);

    // Described without a password: the sector's fields.
    TVVolumeInfo described{};
    ASSERT_EQ(tv_key_generator(kKeyGeneratorLegacy)->describe(file.channel(), &described), TV_OK);
    EXPECT_EQ(described.cipherId, kAes);
    EXPECT_EQ(described.dataOffset, 2048u);
    EXPECT_EQ(described.dataSize, kLegacyDataBytes);
    EXPECT_STREQ(described.description, "legacy volume");
    TempContainer empty(4096);
    EXPECT_EQ(describe_header(empty.channel(), &described), TV_NOT_RECOGNISED);
}

TEST_F(QkshaHeaderTest, EveryRecordTagAndHashKindOpens) {
    auto created = create("seed");
    std::unique_ptr<CipherBase> cipher(cipher_new_object());
    ASSERT_EQ(cipher->init(kAes, kSectorModeCbc), kCipherSuccess);
    struct Kind {
        uint32_t hashKind;
        uint32_t hashTag;
        const char* digestName;
    };
    for (const Kind& kind : {Kind{2, kHashTagSha1, "SHA1"}, Kind{3, kHashTagSha256, "SHA256"}}) {
        for (const char* tag : {"ZEZOV98", "ZEZOV03", "ZEZOV04"}) {
            SCOPED_TRACE(std::string(tag) + " " + kind.digestName);
            Bytes sector(created->sector(), created->sector() + kHeaderSectorBytes);
            Bytes record(created->record(), created->record() + kRecordBytes);
            sector[500] = uint8_t(kind.hashKind);
            std::memcpy(record.data(), tag, 8);
            for (int i = 0; i < 4; ++i) record[16 + i] = uint8_t(kind.hashTag >> (8 * i));
            for (unsigned k = 0; k < kSlotCount; ++k) set_slot_state(record.data(), k, kStateFree);
            KeyInfo key{};
            std::memcpy(key.masterKey, randomBytes(64, 9).data(), 64);
            uint8_t passwordKey[64];
            ASSERT_EQ(password_key(kind.hashTag, reinterpret_cast<const uint8_t*>("opens"), 5, passwordKey), TV_OK);
            ASSERT_EQ(add_slot(cipher.get(), record.data(), key, passwordKey), TV_OK);
            EXPECT_EQ(digest(kind.digestName, record.data(), 836),
                      Bytes(record.begin() + 1348, record.begin() + 1348 + (kind.hashKind == 2 ? 20 : 32)));

            auto header = openRaw(sector, record);
            ASSERT_TRUE(header);
            TVVolumeInfo info{};
            EXPECT_EQ(verify(*header, "opens", &info), TV_OK);
            EXPECT_EQ(info.hashId, kind.hashTag);
            extent_list_free(info.extents);
            EXPECT_EQ(verify(*header, "seed"), TV_WRONG_PASSWORD);
        }
    }
}

TEST_F(QkshaHeaderTest, DamagedRecordIsNotRecognisedAndTheProbeMovesOn) {
    auto created = create("pw");
    const Bytes sector(created->sector(), created->sector() + kHeaderSectorBytes);
    const Bytes record(created->record(), created->record() + kRecordBytes);
    ASSERT_TRUE(openRaw(sector, record));
    // The intact header stops the probe at the legacy generator.
    CountingChannel intact(file.channel());
    std::unique_ptr<ITVHeader> found(TVOpenHeader(&intact, nullptr));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->keyGenerator->id, kKeyGeneratorLegacy);
    EXPECT_EQ(intact.opens, 1);
    for (size_t offset : {size_t(0), size_t(9), size_t(17), size_t(36 + 50), size_t(835)}) {
        SCOPED_TRACE(offset);
        Bytes damaged = record;
        damaged[offset] ^= 0x10;
        EXPECT_FALSE(openRaw(sector, damaged));
        // The probe moves on to the current generator, which does not take it either.
        CountingChannel probed(file.channel());
        EXPECT_EQ(std::unique_ptr<ITVHeader>(TVOpenHeader(&probed, nullptr)), nullptr);
        EXPECT_GT(probed.opens, 1);
        uint32_t kind = 9;
        EXPECT_EQ(TVGetKeyGenerator(file.channel(), &kind, nullptr), TV_NOT_RECOGNISED);
    }
    Bytes keyBlockFlip = record;  // the key block lies outside the covered bytes
    keyBlockFlip[900] ^= 0x10;
    EXPECT_TRUE(openRaw(sector, keyBlockFlip));
    Bytes unknownTag = record;
    std::memcpy(unknownTag.data(), "ZEZOV99", 8);
    ASSERT_EQ(record_update_digest(unknownTag.data()), TV_OK);
    EXPECT_FALSE(openRaw(sector, unknownTag));
    Bytes unknownKind = sector;
    unknownKind[500] = 5;
    EXPECT_FALSE(openRaw(unknownKind, record));

    // The intact header is found by the probe as the legacy kind.
    openRaw(sector, record);
    uint32_t kind = 9;
    bool damaged = true;
    EXPECT_EQ(TVGetKeyGenerator(file.channel(), &kind, &damaged), TV_OK);
    EXPECT_EQ(kind, 0u);
    EXPECT_FALSE(damaged);
}

TEST_F(QkshaHeaderTest, SlotsRunOutAfterSevenPasswordsAndTheVerificationSlot) {
    auto header = create("first");
    TVPasswordRecord first = passwordRecord("first");
    for (int i = 2; i <= 7; ++i) {
        TVPasswordRecord added = passwordRecord(("password " + std::to_string(i)).c_str());
        ASSERT_EQ(header->addPassword(&first, nullptr, &added), TV_OK) << i;
    }
    TVPasswordRecord eighth = passwordRecord("password 8");
    EXPECT_EQ(header->addPassword(&first, nullptr, &eighth), TV_NO_SLOT_ROOM);
    auto reopened = roundTrip(*header);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(verify(*reopened, "password 7"), TV_OK);
    EXPECT_EQ(verify(*reopened, "password 8"), TV_WRONG_PASSWORD);
    const std::string listing = slotListing(*reopened);
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 8);
}

TEST_F(QkshaHeaderTest, ChangeAndRemoveKeepTheRecordValid) {
    auto header = create("old");
    TVPasswordRecord old = passwordRecord("old");
    TVPasswordRecord next = passwordRecord("new");
    TVPasswordRecord other = passwordRecord("other");
    ASSERT_EQ(header->changePassword(&old, nullptr, &next), TV_OK);
    ASSERT_EQ(header->addPassword(&next, nullptr, &other), TV_OK);
    auto reopened = roundTrip(*header);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(verify(*reopened, "old"), TV_WRONG_PASSWORD);
    EXPECT_EQ(verify(*reopened, "new"), TV_OK);
    EXPECT_EQ(verify(*reopened, "other"), TV_OK);

    // Removal takes the named password's slot, not the authorising one's.
    ASSERT_EQ(reopened->removePassword(&next, &other), TV_OK);
    EXPECT_EQ(u32At(reopened->record() + 36 + 200 + 96), 0xFFFFFFF1u);
    auto afterRemove = roundTrip(*reopened);
    ASSERT_TRUE(afterRemove);
    EXPECT_EQ(verify(*afterRemove, "other"), TV_WRONG_PASSWORD);
    EXPECT_EQ(verify(*afterRemove, "new"), TV_OK);
    EXPECT_EQ(afterRemove->removePassword(&old, nullptr), TV_WRONG_PASSWORD);
    ASSERT_EQ(afterRemove->removePassword(&next, nullptr), TV_OK);
    EXPECT_EQ(u32At(afterRemove->record() + 36 + 96), 0xFFFFFFF1u);
    EXPECT_EQ(verify(*afterRemove, "new"), TV_WRONG_PASSWORD);
}

TEST_F(QkshaHeaderTest, HiddenPartTakesTheHighestFreeSlotAndStaysUnlisted) {
    auto header = create("main");
    const std::string listed = slotListing(*header);
    addSeed(1, 11);
    TVExtentList* extents = extent_list_new();
    ASSERT_EQ(extent_list_add(extents, 100 * 512, 4096), EXTENT_OK);
    TVPasswordRecord hidden = passwordRecord("hidden");
    ASSERT_EQ(header->addHiddenPart(extents, nullptr, 0, &hidden), TV_OK);
    extent_list_free(extents);
    EXPECT_EQ(u32At(header->record() + 36 + 700 + 96), 0xFFFFFFF1u);
    EXPECT_EQ(slotListing(*header), listed);

    TVVolumeInfo info{};
    ASSERT_EQ(verify(*header, "hidden", &info), TV_OK);
    EXPECT_EQ(info.hidden, 1u);
    EXPECT_EQ(info.dataOffset, 100u * 512);
    EXPECT_EQ(info.dataSize, kLegacyDataBytes - 100 * 512);
    extent_list_free(info.extents);
    EXPECT_EQ(verify(*header, "main"), TV_OK);
}

TEST_F(QkshaHeaderTest, HeaderWithoutKeyRecordOpensWithAnyPassword) {
    Bytes sector(512, 0);
    std::memcpy(sector.data() + 3, "ZEZOV94 ", 8);
    std::memcpy(sector.data() + 43, "CRYPTED_DSK", 11);
    sector[32] = 8;     // 8 sectors
    sector[489] = 4;    // data offset 1024
    sector[496] = 254;  // no encryption
    sector[500] = 254;  // no key record
    auto header = openRaw(sector, {});
    ASSERT_TRUE(header);
    TVVolumeInfo info{};
    CipherKeyContext* key = reinterpret_cast<CipherKeyContext*>(1);
    CipherBase* cipher = nullptr;
    TVPasswordRecord any = passwordRecord("anything");
    ASSERT_EQ(header->decodeKey(&any, &info, &key, &cipher, nullptr), TV_OK);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(info.cipherId, 254u);
    EXPECT_EQ(info.dataOffset, 1024u);
    EXPECT_EQ(info.dataSize, 4096u);
    extent_list_free(info.extents);
    delete cipher;

    const Bytes before(header->sector(), header->sector() + 512);
    const Bytes recordBefore(header->record(), header->record() + kRecordBytes);
    TVPasswordRecord other = passwordRecord("other");
    EXPECT_EQ(header->addPassword(&any, nullptr, &other), TV_OK);
    EXPECT_EQ(header->changePassword(&any, nullptr, &other), TV_OK);
    EXPECT_EQ(header->removePassword(&any, nullptr), TV_OK);
    EXPECT_EQ(Bytes(header->sector(), header->sector() + 512), before);
    EXPECT_EQ(Bytes(header->record(), header->record() + kRecordBytes), recordBefore);
}

TEST_F(QkshaHeaderTest, LabelIsReadButNeverWritten) {
    auto created = create("pw");
    Bytes sector(created->sector(), created->sector() + kHeaderSectorBytes);
    const Bytes record(created->record(), created->record() + kRecordBytes);
    sector[0] = 'B';
    const char16_t label[] = u"DATA";
    for (int i = 0; i < 4; ++i) {
        sector[15 + 2 * i] = uint8_t(label[i]);
        sector[16 + 2 * i] = 0;
    }
    sector[23] = sector[24] = 0;
    auto header = openRaw(sector, record);
    ASSERT_TRUE(header);
    char text[64];
    EXPECT_EQ(header->getVolumeLabel(text, sizeof text), 4);
    EXPECT_STREQ(text, "DATA");

    // Writing would overwrite the recorded sector count at 32.
    EXPECT_EQ(header->setVolumeLabel("A much longer label", -1), -1);
    EXPECT_EQ(Bytes(header->sector(), header->sector() + 512), sector);
    EXPECT_EQ(verify(*header, "pw"), TV_OK);
}

TEST_F(QkshaHeaderTest, KeyGeneratorIdAndDescriptionFields) {
    auto header = create("pw");
    EXPECT_FALSE(header->isHeaderValid());  // "CRYPTED_DSK" as created
    header->setKeyGenId(true);
    EXPECT_TRUE(header->isLegacyKeyGenId());
    EXPECT_TRUE(header->isHeaderValid());
    header->setKeyGenId(false);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(header->sector() + 43), 11), "VidarazUdaz");
    EXPECT_FALSE(header->isLegacyKeyGenId());
    EXPECT_TRUE(header->isHeaderValid());

    const std::string longText(80, 'd');
    EXPECT_EQ(header->setDescription(longText.c_str(), nullptr, 0), TV_OK);
    TVVolumeInfo info{};
    header->getVolumeInfo(&info);
    EXPECT_EQ(std::string(info.description), std::string(66, 'd'));
    EXPECT_EQ(header->removePublicKeyUser(nullptr, 0), TV_UNSUPPORTED_MODE);
}

TEST_F(QkshaHeaderTest, CreationRefusesOtherModesAndAShortSeedPool) {
    auto header = std::make_unique<QKSHA_Header>();
    TVPasswordRecord record = passwordRecord("pw");
    EXPECT_EQ(header->initHeaderDefault(kAes, kSectorModeCbc, kLegacyDataBytes, "", &record), TV_CANCELLED);
    addSeed(1);
    EXPECT_EQ(header->initHeaderDefault(kAes, kSectorModeXts, kLegacyDataBytes, "", &record), TV_CIPHER_UNAVAILABLE);
    EXPECT_EQ(header->initHeaderDefault(kAes, kSectorModeCbc, uint64_t(1) << 41, "", &record), TV_INVALID);
    EXPECT_EQ(seed_pool_available(), 128u);  // refused before any key was made
}

}  // namespace
