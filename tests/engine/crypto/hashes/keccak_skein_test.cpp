#include <gcrypt.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/crypto/hashes/keccak512.h"
#include "tests/engine/crypto/hashes/hash_test_support.h"

using namespace hash_test;

namespace {

struct Reference {
    Bytes message;
    std::string digest;
};

// Digests made by tests/fixtures/hashes/make_reference_digests.sh: Keccak-512
// from pycryptodome, Skein-512-512 from botan.
std::vector<Reference> referenceDigests(const std::string& algorithm) {
    std::ifstream in(TESSARINE_FIXTURES_DIR "/hashes/reference_digests.txt");
    std::vector<Reference> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, message, digest;
        fields >> name >> message >> digest;
        if (name == algorithm) out.push_back({message == "-" ? Bytes{} : unhex(message), digest});
    }
    return out;
}

Bytes keccakOneCall(const Bytes& m) { return digestInPieces(hashIdKeccak512, m); }

TEST(Keccak512, OneCallMatchesReferenceKeccakUnlessWholeBlocks) {
    const auto refs = referenceDigests("keccak512");
    ASSERT_GT(refs.size(), 20u);
    for (const auto& r : refs) {
        SCOPED_TRACE(r.message.size());
        const bool wholeBlocks = !r.message.empty() && r.message.size() % keccak512_rate == 0;
        if (wholeBlocks)
            EXPECT_NE(hex(keccakOneCall(r.message)), r.digest);
        else
            EXPECT_EQ(hex(keccakOneCall(r.message)), r.digest);
    }
    // The Keccak submission's answer for the empty message, not FIPS 202's.
    EXPECT_EQ(
        hex(keccakOneCall({})),
        "0eab42de4c3ceb9235fc91acffe746b29c29a8c366b7c60e4e67c466f36a4304c00fa9caf9d87976ba469bcbe06713b435f091ef2"
        "769fb160cdab33d3670680e");
}

TEST(Keccak512, WholeBlockIsAbsorbedUnpadded) {
    // 72 bytes whose last is 0x81 are absorbed exactly as the padded 71-byte
    // message, so they give the reference digest of those 71 bytes.
    for (const auto& r : referenceDigests("keccak512")) {
        if (r.message.size() != 71) continue;
        Bytes block = r.message;
        block.push_back(0x81);
        EXPECT_EQ(hex(keccakOneCall(block)), r.digest);
        return;
    }
    FAIL() << "no 71-byte reference";
}

TEST(Keccak512, PermutationMatchesLibgcryptSha3) {
    // A block carrying FIPS 202's padding, absorbed unpadded, must give
    // libgcrypt's SHA3-512: the permutation is the standard one.
    ASSERT_TRUE(gcry_check_version(nullptr));
    std::mt19937 rng(3);
    for (size_t length : {0u, 1u, 30u, 70u, 71u}) {
        Bytes m = randomBytes(rng, length);
        Bytes block = m;
        block.resize(keccak512_rate, 0);
        block[length] ^= 0x06;
        block[keccak512_rate - 1] ^= 0x80;
        Bytes expected(64);
        gcry_md_hash_buffer(GCRY_MD_SHA3_512, expected.data(), m.data(), m.size());
        EXPECT_EQ(hex(keccakOneCall(block)), hex(expected)) << length;
    }
}

TEST(Keccak512, EachUpdateIsAMessageOfItsOwn) {
    EXPECT_NE(hex(digestInPieces(hashIdKeccak512, bytesOf("abc"), {2})), hex(keccakOneCall(bytesOf("abc"))));

    cHashAlg* object = nullptr;
    ASSERT_EQ(hash_create(&object, hashIdKeccak512), 0);
    uint8_t first[64], second[64];
    hash_final(object, first);
    EXPECT_EQ(hex(first, 64), std::string(128, '0'));  // no update: nothing absorbed
    hash_update(object, "abc", 3);
    hash_final(object, first);
    hash_final(object, second);
    EXPECT_EQ(hex(first, 64), hex(second, 64));  // final leaves the state alone
    hash_update(object, "", 0);                  // an empty update still absorbs a padded block
    hash_final(object, second);
    EXPECT_NE(hex(first, 64), hex(second, 64));
    hash_release(object);
}

TEST(Skein512, ReferenceDigestsWithMessagesSplitAnywhere) {
    // Skein 1.3 known answer for the single byte 0xFF.
    EXPECT_EQ(
        hex(digestInPieces(hashIdSkein512, {0xff})),
        "71b7bce6fe6452227b9ced6014249e5bf9a9754c3ad618ccc4e0aae16b316cc8ca698d864307ed3e80b6ef1570812ac5272dc409b"
        "5a012df2a579102f340617a");
    const auto refs = referenceDigests("skein512");
    ASSERT_GT(refs.size(), 20u);
    std::mt19937 rng(11);
    for (const auto& r : refs) {
        SCOPED_TRACE(r.message.size());
        EXPECT_EQ(hex(digestInPieces(hashIdSkein512, r.message)), r.digest);
        for (int trial = 0; trial < 4; ++trial)
            EXPECT_EQ(hex(digestInPieces(hashIdSkein512, r.message, randomCuts(rng, r.message.size(), 64))), r.digest);
    }
}

}  // namespace
