/*
 * Pins the registry's answers for known and unknown cipher ids, the error codes of refused
 * creations and the order of the id list, then checks random_fill with a substituted source and
 * with the real one. A cipher is obtained through symalg_create, which returns 0 and sets the
 * pointer on success, and is handed back with symalg_release.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/crypto/ciphers/random_fill.h"
#include "engine/crypto/ciphers/symalg_registry.h"
#include "tests/support/scoped_random_source.h"

namespace {

TEST(SymAlgRegistry, AnswersForEveryId) {
    // The default key length is also a length that symalg_create must accept. Ids 4, 128 and 129
    // share the maximum of 56 and differ in their defaults of 16, 32 and 56.
    struct Row {
        uint32_t id;
        const char* name;
        int32_t defaultKey;
        int32_t maximumKey;
        int32_t block;
    } rows[] = {
        {0, "Plaintext or unencrypted data", 0, -1, 0},
        {1, "IDEA", 16, 16, 8},
        {2, "Triple-DES", 24, 24, 8},
        {3, "CAST5", 16, 16, 8},
        {4, "Blowfish", 16, 56, 8},
        {128, "Blowfish 256", 32, 56, 8},
        {129, "Blowfish 448", 56, 56, 8},
        {138, "TWOFISH", 32, 32, 16},
        {10, "TWOFISH", 32, 32, 16},
        {133, "GOST", 32, 32, 8},
        {136, "AES (Rijndael)", 32, 32, 16},
        {7, "AES-128", 16, 32, 16},
        {8, "AES-192", 24, 32, 16},
        {9, "AES-256", 32, 32, 16},
        {137, "SERPENT", 32, 32, 16},
        {131, "DES", 8, 8, 8},
        {100, "40BitRC2", 5, 16, 8},
        {101, "128BitRC2", 16, 16, 8},
        {11, "Camellia-128", 16, 16, 16},
        {12, "Camellia-192", 24, 24, 16},
        {13, "Camellia-256", 32, 32, 16},
        {26, "ARIA-128", 16, 16, 16},
        {27, "ARIA-192", 24, 24, 16},
        {28, "ARIA-256", 32, 32, 16},
        {135, "RC6", 32, 32, 16},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        int32_t maximum = -1;
        EXPECT_EQ(symalg_key_length(row.id, &maximum), row.defaultKey);
        EXPECT_EQ(maximum, row.maximumKey);
        EXPECT_EQ(symalg_key_length(row.id, nullptr), row.defaultKey);
        EXPECT_EQ(symalg_id_block_size(row.id), row.block);
        EXPECT_TRUE(symalg_is_known(row.id));
        ASSERT_NE(symalg_variant_name(row.id), nullptr);
        EXPECT_STREQ(symalg_variant_name(row.id), row.name);

        // For id 0 this is an empty string, so the cipher is created with length 0 but a non-null
        // key pointer.
        std::string key(size_t(row.defaultKey), 'k');
        cSymAlg* alg = nullptr;
        ASSERT_EQ(symalg_create(&alg, row.id, reinterpret_cast<const uint8_t*>(key.data()), row.defaultKey), 0);
        ASSERT_NE(alg, nullptr);
        EXPECT_EQ(symalg_block_size(alg), row.block);
        symalg_release(alg);
    }
}

TEST(SymAlgRegistry, UnknownIdsNamesAndRefusedKeys) {
    for (uint32_t id : {5u, 6u, 14u, 130u, 132u, 134u, 139u, 255u, 256u}) {
        int32_t maximum = -1;
        EXPECT_EQ(symalg_key_length(id, &maximum), 0);
        EXPECT_EQ(maximum, -1);
        EXPECT_EQ(symalg_id_block_size(id), 0);
        EXPECT_FALSE(symalg_is_known(id));
        // A marker that is compared but never dereferenced. It shows that a refused id leaves the
        // caller's pointer as it was.
        cSymAlg* untouched = reinterpret_cast<cSymAlg*>(0x1);
        EXPECT_EQ(symalg_create(&untouched, id, nullptr, 0), 28);
        EXPECT_EQ(untouched, reinterpret_cast<cSymAlg*>(0x1));
    }
    // Having a name does not make an id usable: 5 and 6 have names here although the registry does
    // not know them, while 128 is a known cipher without a pgp name.
    EXPECT_STREQ(pgp_cipher_name(5), "SAFER-SK128");
    EXPECT_STREQ(pgp_cipher_name(6), "2-Key Triple-DES");
    EXPECT_STREQ(symalg_variant_name(6), "2-Key Triple-DES");
    EXPECT_EQ(pgp_cipher_name(128), nullptr);
    EXPECT_EQ(pgp_cipher_name(14), nullptr);
    EXPECT_EQ(symalg_variant_name(130), nullptr);
    EXPECT_EQ(symalg_variant_name(14), nullptr);

    const uint8_t key[64] = {1, 2, 3};
    cSymAlg* alg = nullptr;
    struct Refusal {
        uint32_t id;
        int32_t length;
    } refusals[] = {{100, 16}, {100, 4}, {101, 5}, {101, 17}, {7, 20}, {11, 20}, {13, 8}, {26, 20}, {28, 0}};
    for (const Refusal& r : refusals) {
        EXPECT_EQ(symalg_create(&alg, r.id, key, r.length), 24) << r.id << " " << r.length;
        EXPECT_EQ(alg, nullptr);
    }
    // A missing key and a negative length get the same code as a wrong length.
    EXPECT_EQ(symalg_create(&alg, 9, nullptr, 32), 24);
    EXPECT_EQ(symalg_create(&alg, 9, key, -1), 24);

    EXPECT_EQ(symalg_block_size(nullptr), 0);
    symalg_release(nullptr);
}

TEST(SymAlgRegistry, TryListOrder) {
    int32_t count = 0;
    const uint8_t* ids = nullptr;
    ASSERT_EQ(symalg_list(&count, &ids), 0);
    // The count is asserted first because the comparison below reads 16 bytes from the list.
    ASSERT_EQ(count, 16);
    // The order is part of the contract, with id 0 last. The list is not the full set of known
    // ids: 7, 8 and 131, for example, can be created but are absent.
    const uint8_t expected[] = {1, 2, 3, 4, 9, 128, 129, 138, 133, 136, 137, 100, 101, 13, 28, 0};
    EXPECT_EQ(0, std::memcmp(ids, expected, sizeof expected));
}

TEST(RandomFill, DrawsFromThePlatformSource) {
    tessarine::ScopedRandomSource source([](void* buffer, size_t length) {
        std::memset(buffer, 0xA5, length);
        return true;
    });
    uint8_t out[40] = {};
    // Asking for 33 of 40 bytes ends off any word boundary, and the seven bytes behind must stay
    // zero.
    random_fill(out, 33);
    for (int i = 0; i < 33; ++i) EXPECT_EQ(out[i], 0xA5);
    for (int i = 33; i < 40; ++i) EXPECT_EQ(out[i], 0);
    random_fill(out, 0);
    // A null buffer is tolerated even with a nonzero length.
    random_fill(nullptr, 10);
}

TEST(RandomFill, KernelBytesDiffer) {
    uint8_t a[32] = {}, b[32] = {};
    random_fill(a, sizeof a);
    random_fill(b, sizeof b);
    // Had random_fill written nothing, both arrays would still be zero and equal. Two genuine
    // 32-byte draws coincide with a chance of only 1 in 2^256.
    EXPECT_NE(0, std::memcmp(a, b, sizeof a));
}

}  // namespace
