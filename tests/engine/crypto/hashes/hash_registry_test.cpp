/*
 * Checks the hash registry's free functions: digest lengths, object creation, names, the id list
 * and one-shot hashing. The tests mostly compare the registry's routes with one another, so a
 * digest streamed through digestInPieces is the expected value for hash_compute and
 * hash_object_compute; OpenSSL's SHA-1 is the outside reference. Having a name, being creatable
 * and being listed are separate properties of an id: 9 has a name but can't be created, and 8 can
 * be created but isn't listed.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>

#include "tests/engine/crypto/hashes/hash_test_support.h"

using namespace hash_test;

namespace {

TEST(HashRegistry, RowsGiveTheirDigestLengthsAndObjects) {
    const std::pair<int32_t, int32_t> rows[] = {{1, 16},  {2, 20},   {3, 20},   {128, 32}, {8, 32},
                                                {10, 64}, {129, 64}, {131, 64}, {130, 64}};
    for (auto [id, bytes] : rows) {
        SCOPED_TRACE(id);
        int32_t size = -1;
        ASSERT_EQ(hash_get_digest_size(&size, id), 0);
        EXPECT_EQ(size, bytes);
        cHashAlg* object = nullptr;
        // ASSERT rather than EXPECT, since the lines after it use the object.
        ASSERT_EQ(hash_create(&object, id), 0);
        EXPECT_EQ(hash_digest_size(object), bytes);
        hash_release(object);
    }
    // Ids 8 and 128 share a length and a name; equal digests show they are also the same
    // algorithm.
    EXPECT_EQ(hex(digestInPieces(8, bytesOf("abc"))), hex(digestInPieces(128, bytesOf("abc"))));
}

TEST(HashRegistry, UnknownIdsAreRefusedAndLeaveOutputsAlone) {
    // 5, 9 and 11 are refused although pgp_GetHashName knows them; 127 and 132 lie just outside
    // the accepted run 128 to 131.
    for (int32_t id : {0, 4, 5, 9, 11, 127, 132, 255, -1}) {
        SCOPED_TRACE(id);
        // A marker that is never dereferenced. Starting from null would hide a hash_create that
        // writes null on failure.
        cHashAlg* sentinel = reinterpret_cast<cHashAlg*>(0x1);
        cHashAlg* object = sentinel;
        EXPECT_EQ(hash_create(&object, id), hashUnknownId);
        EXPECT_EQ(object, sentinel);
        int32_t size = 77;
        EXPECT_EQ(hash_get_digest_size(&size, id), hashUnknownId);
        EXPECT_EQ(size, 77);
        uint8_t out[64];
        EXPECT_EQ(hash_compute(id, out, "x", 1), hashUnknownId);
    }
    // A missing output is reported first, even for an unknown id.
    EXPECT_EQ(hash_compute(5, nullptr, "x", 1), hashNoOutput);
    // Id 2 is known, so here the null output alone causes the refusal.
    EXPECT_EQ(hash_compute(2, nullptr, "x", 1), hashNoOutput);
}

TEST(HashRegistry, NamesTakeTheLowByte) {
    // 0x182 has the low byte 0x82 = 130 and so gives the name of id 130.
    const std::pair<uint32_t, const char*> names[] = {
        {1, "MD5"},        {2, "SHA1"},        {3, "RIPEMD160"},   {5, "MD2"},       {8, "SHA-256"},
        {9, "SHA-384"},    {10, "SHA-512"},    {11, "SHA-224"},    {128, "SHA-256"}, {129, "Whirlpool-512"},
        {130, "SHA3-512"}, {131, "Skein-512"}, {0x182, "SHA3-512"}};
    for (auto [id, name] : names) EXPECT_STREQ(pgp_GetHashName(id), name) << id;
    for (uint32_t id : {0u, 4u, 6u, 7u, 12u, 127u, 132u, 255u}) EXPECT_EQ(pgp_GetHashName(id), nullptr) << id;
}

TEST(HashRegistry, CreatableIdsInOfferingOrder) {
    int32_t count = 0;
    const uint32_t* ids = nullptr;
    EXPECT_EQ(hash_list_ids(&count, &ids), 0);
    ASSERT_EQ(count, 8);
    // The order is checked as well as the set: 128 comes before 10. Id 8 is absent, so SHA-256 is
    // offered once, as 128.
    EXPECT_EQ(std::vector<uint32_t>(ids, ids + count), (std::vector<uint32_t>{1, 2, 3, 128, 10, 129, 130, 131}));
    EXPECT_EQ(hash_list_ids(nullptr, nullptr), 0);
}

TEST(HashRegistry, OneShotAndObjectComputeAgreeWithStreaming) {
    std::mt19937 rng(5);
    const Bytes m = randomBytes(rng, 300);
    for (int32_t id : {1, 2, 3, 8, 10, 128, 129, 130, 131}) {
        SCOPED_TRACE(id);
        const Bytes streamed = digestInPieces(id, m);
        Bytes oneShot(streamed.size());
        ASSERT_EQ(hash_compute(id, oneShot.data(), m.data(), static_cast<uint32_t>(m.size())), 0);
        EXPECT_EQ(oneShot, streamed);
        // A used object computes again from a fresh state.
        cHashAlg* object = nullptr;
        ASSERT_EQ(hash_create(&object, id), 0);
        // Leaves five absorbed bytes in the object, which would change the digest if
        // hash_object_compute did not start afresh.
        hash_update(object, "spoil", 5);
        Bytes again(streamed.size());
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(hash_object_compute(object, again.data(), m.data(), static_cast<uint32_t>(m.size())), 0);
            EXPECT_EQ(again, streamed);
        }
        // A negative length is reported with the same code as an unknown id.
        EXPECT_EQ(hash_update(object, m.data(), -1), hashUnknownId);
        hash_release(object);
    }
    hash_release(nullptr);
}

TEST(HashRegistry, BaseClassProvidesNothing) {
    // The base class can be instantiated: its methods return hashNotProvided instead of being pure
    // virtual, so a subclass that lacks one still compiles and shows the gap only through this
    // code.
    cHashAlg base;
    uint8_t out[64];
    EXPECT_EQ(base.getDigestSize(), hashNotProvided);
    EXPECT_EQ(base.update("x", 1), hashNotProvided);
    EXPECT_EQ(base.final(out), hashNotProvided);
    EXPECT_EQ(base.init(), hashNotProvided);
}

TEST(HashRegistry, Sha1DigestMatchesOpenSsl) {
    std::mt19937 rng(9);
    // Empty, one byte, exactly one SHA-1 block, and 15 blocks with 40 bytes left over.
    for (size_t length : {0u, 1u, 64u, 1000u}) {
        const Bytes m = randomBytes(rng, length);
        uint8_t ours[20], theirs[20];
        ASSERT_EQ(sha1_digest(m.data(), static_cast<int32_t>(length), ours), 0);
        SHA1(m.data(), length, theirs);
        EXPECT_EQ(hex(ours, 20), hex(theirs, 20));
    }
}

}  // namespace
