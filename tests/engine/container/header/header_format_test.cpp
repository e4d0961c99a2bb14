/*
 * Pins down the byte layout of the container header and how it behaves when bytes change. One
 * helper builds a container from a fixed random source, a fixed seed stream and a fixed password,
 * so its image can be compared byte by byte and then altered on purpose. The tests write that
 * image to a new file, reopen it and compare the opened data block with the original one. Both
 * random inputs have to stay fixed, or the stored digest no longer matches.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "engine/container/engine_status.h"
#include "engine/crypto/base/secure_bytes.h"
#include "tests/engine/container/header/header_fixture.h"

using namespace header_test;
using namespace qkghost;

namespace {

std::string hex(const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // The high half of each byte comes first, so 0x3C gives "3c".
    for (size_t i = 0; i < n; ++i) text += {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
    return text;
}

// An iteration count of 0 leaves the choice to the engine, and the stored header then shows 16384.
const HeaderShape kV5{5, kAes, kXts, 128, 0};

// The container file of a version-5 header made with password "X" and a
// fixed random stream.
Bytes goldenContainer(Bytes* dataBlock) {
    // Has to be in place before the header is made, as the image depends on the bytes it delivers.
    // The fixed seed pool alone would not be enough.
    tessarine::ScopedRandomSource random(tessarine::deterministicRandomSource(2026));
    TempFile file(kContainerBytes);
    auto channel = file.channel();
    TVPasswordRecord record = password("X");
    int result = -1;
    auto header = createInFile(file, channel.get(), kV5, &record, &result);
    EXPECT_EQ(result, 0);
    cSecureBytes block;
    // Verification gets a fresh record, so nothing that initHeader may have left in the first one
    // can help it.
    TVPasswordRecord again = password("X");
    TVVolumeInfo info{};
    EXPECT_EQ(header->verifyPassword(&again, &info, nullptr, &block), 0);
    extent_list_free(info.extents);
    dataBlock->assign(block.data(), block.data() + block.length());
    return file.read();
}

}  // namespace

TEST(TvcHeaderFormat, SlotCountsFollowTheHeaderLength) {
    // These counts agree with (length − 1536) / 256: 2560 / 256 = 10 and 16128 / 256 = 63. The
    // table count stops at 64, while the raw count goes on to 74 for a length of 20480.
    EXPECT_EQ(tableSlotCount(4096), 10u);
    EXPECT_EQ(tableSlotCount(17664), 63u);
    EXPECT_EQ(tableSlotCount(17920), 64u);
    EXPECT_EQ(tableSlotCount(20480), 64u);
    EXPECT_EQ(rawSlotCount(20480), 74u);
}

TEST(TvcHeaderFormat, VersionFiveHeaderIsStableAndReopens) {
    Bytes block;
    const Bytes image = goldenContainer(&block);
    Bytes blockAgain;
    // A second build in the same process must give the same bytes, so state left by the first one
    // would be noticed here.
    EXPECT_EQ(goldenContainer(&blockAgain), image);
    EXPECT_EQ(blockAgain, block);
    ASSERT_EQ(image.size(), kContainerBytes);

    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[3]), 8), "ZEZOV94 ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[43]), 11), "TV_KeyGenID");
    // The version follows directly behind the 11-byte id that starts at 43.
    EXPECT_EQ(get16(&image[54]), 5);
    EXPECT_EQ(get16(&image[56]), 3);
    EXPECT_EQ(get32(&image[58]), 16384u);
    EXPECT_EQ(get64(&image[112]), 4096u);
    EXPECT_EQ(get64(&image[120]), 65536u);
    EXPECT_EQ(get32(&image[128]), kAes);
    EXPECT_EQ(get32(&image[132]), kXts);
    EXPECT_EQ(get32(&image[136]), 128u);
    // The entry table starts at byte 140. The salt takes slot 0, so the first password lands in
    // slot 1.
    EXPECT_EQ(entryType(&image[140], 0), kSlotSalt);
    EXPECT_EQ(entryLength(&image[140], 0), 1);
    EXPECT_EQ(entryType(&image[140], 1), kSlotPassword);
    EXPECT_EQ(entryLength(&image[140], 1), 144);

    ASSERT_EQ(block.size(), 90u);
    // The block's first byte is its own length. The cipher, mode, data offset and data size in it
    // repeat what the header holds from byte 112 on, so the two copies must agree.
    EXPECT_EQ(block[0], 90);
    EXPECT_EQ(block[1], 128);
    EXPECT_EQ(get32(&block[2]), kAes);
    EXPECT_EQ(get32(&block[6]), kXts);
    EXPECT_EQ(get64(&block[10]), 4096u);
    EXPECT_EQ(get64(&block[18]), 65536u);

    uint8_t digest[32];
    // Covers the whole header, so a change in field order, in padding or in the order of random
    // draws alters the digest even if the checks above still pass.
    SHA256(image.data(), 4096, digest);
    EXPECT_EQ(hex(digest, 32), "a3ba7d21cbd0fe622639a15601c1be12f8b820fc5260e190f2ce32e6a7a9adf1");

    // Reopened from the file, the probe describes it and "X" gives the same block.
    TempFile copy(0);
    copy.write(image, 0);
    auto channel = copy.channel();
    TVVolumeInfo info{};
    // The probe needs no password, yet it already gives the cipher, size and label. The same info
    // is then passed to the verification, and its list is freed at the end.
    ASSERT_EQ(probe(channel.get(), &info), 0);
    EXPECT_EQ(info.cipherId, kAes);
    EXPECT_EQ(info.dataSize, 65536u);
    EXPECT_STREQ(info.description, "Test volume");
    auto header = reopen(channel.get());
    ASSERT_TRUE(header);
    TVPasswordRecord record = password("X");
    cSecureBytes opened;
    ASSERT_EQ(header->verifyPassword(&record, &info, nullptr, &opened), 0);
    EXPECT_EQ(Bytes(opened.data(), opened.data() + opened.length()), block);
    EXPECT_EQ(info.hidden, 0u);
    EXPECT_EQ(info.sectorNumberPlusOne, 1);
    ASSERT_TRUE(info.extents);
    // One run covers the whole data area, starting right behind the header.
    EXPECT_EQ(info.extents->first->extent.start, 4096u);
    EXPECT_EQ(info.extents->first->extent.length, 65536u);
    extent_list_free(info.extents);
}

TEST(TvcHeaderFormat, DigestCoversAllButTheMarkSignatureAndId) {
    Bytes block;
    const Bytes image = goldenContainer(&block);
    // Offsets 0 and 2 lie before the name at byte 3, and 15 and 42 lie in the stretch that ends
    // just before the id at 43; changes there go unnoticed. Byte 11, directly behind the name, is
    // covered, and so are 100 and 651.
    struct Case {
        size_t offset;
        uint8_t value;
        int expected;
    } cases[] = {{0, 0x55, 0},
                 {2, 0x55, 0},
                 {15, 0x55, 0},
                 {42, 0x55, 0},
                 {100, 0x55, TV_DIGEST_MISMATCH},
                 {11, 0x55, TV_DIGEST_MISMATCH},
                 {651, 0x55, TV_DIGEST_MISMATCH}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        Bytes changed = image;
        // XOR with a nonzero value changes the byte whatever it held before.
        changed[c.offset] ^= c.value;
        TempFile file(0);
        file.write(changed, 0);
        auto channel = file.channel();
        auto header = reopen(channel.get());
        ASSERT_TRUE(header);
        TVPasswordRecord record = password("X");
        TVVolumeInfo info{};
        CipherBase* cipher = nullptr;
        CipherKeyContext* key = nullptr;
        EXPECT_EQ(header->decodeKey(&record, &info, &key, &cipher, nullptr), c.expected);
        // The cipher releases its key before it is deleted. In cases where decoding fails and
        // leaves the pointer null, there is nothing to release.
        if (cipher) {
            cipher->releaseKey(key);
            delete cipher;
        }
        extent_list_free(info.extents);
    }
    // The legacy id is outside the digest too.
    TempFile file(0);
    file.write(image, 0);
    auto channel = file.channel();
    auto header = reopen(channel.get());
    // Switching the id must not stop the header from being encrypted again with the block opened
    // earlier.
    header->setKeyGenId(true);
    EXPECT_TRUE(header->isLegacyKeyGenId());
    EXPECT_EQ(header->encryptHeaderWithDataBlock(block.data(), block.size()), 0);
}

TEST(TvcHeaderFormat, NameAndFormatFollowVersionAndCount) {
    struct Case {
        uint16_t version;
        uint32_t iterations;
        const char* name;
        bool supported;
    } cases[] = {{4, 3, "QK-Vurid v.8", true},
                 {5, 16384, "QK-Vurid", true},
                 {5, 256, "QK-Vurid", true},
                 {5, 1000, "QK-Vurid", false}};
    for (const Case& c : cases) {
        // Holds just the name, the id, the version and the iteration count, with zeros elsewhere,
        // so the answers below can depend on nothing else.
        Bytes image(4096, 0);
        std::memcpy(&image[3], "ZEZOV94 ", 8);
        std::memcpy(&image[43], "TV_KeyGenID", 11);
        put16(&image[54], c.version);
        put32(&image[58], c.iterations);
        // The header is built from memory with no channel behind it.
        QKGHOST_Header header(nullptr, image.data(), image.size());
        EXPECT_STREQ(header.getName(), c.name);
        EXPECT_EQ(header.isSupportedFormat(), c.supported);
        EXPECT_EQ(header.isCurrentFormat(), c.supported);
        EXPECT_FALSE(header.isHeaderDamaged());
        EXPECT_EQ(header.setVolumeLabel("label", -1), -1);
        // The legacy id overrides the other fields: version 4 loses its longer name, and the count
        // of 1000 becomes supported. None of the cases counts as current any more.
        header.setKeyGenId(true);
        EXPECT_STREQ(header.getName(), "QK-Vurid");
        EXPECT_TRUE(header.isSupportedFormat());
        EXPECT_FALSE(header.isCurrentFormat());
    }
}

TEST(TvcHeaderFormat, DamagedAndShortFilesGiveErrorsNotCrashes) {
    Bytes block;
    const Bytes image = goldenContainer(&block);
    {
        TempFile shortFile(0);
        // 96 bytes short of a full header, so both the probe and the reader must refuse it.
        shortFile.write(Bytes(image.begin(), image.begin() + 4000), 0);
        auto channel = shortFile.channel();
        TVVolumeInfo info{};
        EXPECT_EQ(probe(channel.get(), &info), TV_NOT_RECOGNISED);
        EXPECT_EQ(readDBFromKeyBlockBackup(channel.get(), nullptr), nullptr);
    }
    // Hostile slot tables, slot contents and sizes: every answer is an error or the right block.
    uint32_t state = 12345;
    // A small generator with a fixed start, so the same 40 damaged images come up in every run.
    // The unsigned arithmetic wraps as intended.
    auto next = [&state] { return state = state * 1103515245u + 12345u; };
    for (int round = 0; round < 40; ++round) {
        Bytes changed = image;
        for (int k = 0; k < 8; ++k) {
            // Odd rounds damage bytes 112 to 651, the fields and the slot table. Even rounds
            // damage bytes 1536 to 4095, the ten slots' contents.
            const size_t offset = round % 2 ? 112 + next() % 540 : 1536 + next() % 2560;
            // Takes bits 16 to 23, since the lowest bits of such a generator repeat after very few
            // steps.
            changed[offset] = uint8_t(next() >> 16);
        }
        TempFile file(0);
        file.write(changed, 0);
        auto channel = file.channel();
        auto header = reopen(channel.get());
        // A refused header is a valid outcome for a damaged image.
        if (!header) continue;
        Bytes opened;
        const int result = verify(header.get(), password("X"), &opened);
        // Damage may fall on bytes that opening does not depend on, so success is allowed, but
        // only with the original block.
        if (result == 0) {
            EXPECT_EQ(opened, block);
        }
    }
}
