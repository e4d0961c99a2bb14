/*
 * Checks the hash cores in three ways: against published digests, against OpenSSL and libgcrypt on
 * random messages, and by running the accelerated compression functions beside the portable ones.
 * The digest tests go through digestInPieces, which feeds a message in one or several updates, so
 * they cover buffering and padding on whatever path the process has chosen. The compression test
 * calls the functions directly and therefore has to ask the processor first. The last test drives
 * the bare SHA-1 state functions from creation to release.
 */
#include <cpuid.h>
#include <gcrypt.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "engine/crypto/hashes/sha1.h"
#include "engine/crypto/hashes/sha256.h"
#include "engine/crypto/hashes/sha512.h"
#include "tests/engine/crypto/hashes/hash_test_support.h"

using namespace hash_test;

namespace {

// Digests are lower-case hex and are compared as text with the output of hex, so a new row must
// use the same case.
struct KnownAnswer {
    int32_t id;
    const char* empty;
    const char* abc;
    const char* millionA;
};

// Published answers for "", "abc" and a million 'a'.
const KnownAnswer kKnownAnswers[] = {
    {hashIdMD5, "d41d8cd98f00b204e9800998ecf8427e", "900150983cd24fb0d6963f7d28e17f72",
     "7707d6ae4e027c70eea2a935c2296f21"},
    {hashIdSHA1, "da39a3ee5e6b4b0d3255bfef95601890afd80709", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {hashIdRipemd160, "9c1185a5c5e9fc54612808977ee8f548b2258d31", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc",
     "52783243c1697bdbe16d37f97f68f08325dc1528"},
    {hashIdSHA256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {hashIdSHA512,
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a8"
     "1a538327af927da3e",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80"
     "e2a9ac94fa54ca49f",
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2"
     "e4eadb217ad8cc09b"},
    {hashIdWhirlpool,
     "19fa61d75522a4669b44e39c1d2e1726c530232130d407f89afee0964997f7a73e83be698b288febcf88e3e03c4f0757ea8964e59b63d93"
     "708b138cc42a66eb3",
     "4e2448a4c6f486bb16b6562c73b4020bf3043e3a731bce721ae1b303d97e6d4c7181eebdb6c57e277d0e34957114cbd6c797fc9d95d8b58"
     "2d225292076d4eef5",
     "0c99005beb57eff50a7cf005560ddf5d29057fd86b20bfd62deca0f1ccea4af51fc15490eddc47af32bb2b66c34ff9ad8c6008ad677f771"
     "26953b226e4ed8b01"},
};

TEST(HashCores, PublishedKnownAnswers) {
    const Bytes million(1000000, 'a');
    for (const auto& k : kKnownAnswers) {
        SCOPED_TRACE(k.id);
        // With no message bytes the digest comes from the padding block alone.
        EXPECT_EQ(hex(digestInPieces(k.id, {})), k.empty);
        EXPECT_EQ(hex(digestInPieces(k.id, bytesOf("abc"))), k.abc);
        EXPECT_EQ(hex(digestInPieces(k.id, million, {1, 64, 1000, 4097, 500000})), k.millionA);
    }
}

// The oracle's digest of a whole message: OpenSSL, libgcrypt for Whirlpool.
Bytes oracleDigest(int32_t id, const Bytes& m) {
    if (id == hashIdWhirlpool) {
        // Whirlpool digests are 64 bytes, and libgcrypt writes the whole digest without being told
        // the buffer's size.
        Bytes out(64);
        gcry_md_hash_buffer(GCRY_MD_WHIRLPOOL, out.data(), m.data(), m.size());
        return out;
    }
    // An id not named here falls through to SHA-512, so a hash added to the loops below needs its
    // own branch.
    const EVP_MD* md = id == hashIdMD5         ? EVP_md5()
                       : id == hashIdSHA1      ? EVP_sha1()
                       : id == hashIdRipemd160 ? EVP_ripemd160()
                       : id == hashIdSHA256    ? EVP_sha256()
                                               : EVP_sha512();
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(m.data(), m.size(), out.data(), &n, md, nullptr), 1);
    // Without this the unused end of the buffer would show up as extra zeros in the hex text.
    out.resize(n);
    return out;
}

TEST(HashCores, RandomMessagesSplitIntoUpdatesMatchOracles) {
    // libgcrypt has to be initialised by this call before its other functions are used.
    ASSERT_TRUE(gcry_check_version(nullptr));
    std::mt19937 rng(20261216);
    // Lengths around the padding limits. With 64-byte blocks and an 8-byte length field, 55 + 1 +
    // 8 = 64 still fits one block and 56 needs a second; for SHA-512, 111 + 1 + 16 = 128 fits and
    // 112 does not.
    const size_t edges[] = {0, 1, 55, 56, 63, 64, 65, 111, 112, 119, 120, 127, 128, 129, 1000};
    for (int32_t id : {hashIdMD5, hashIdSHA1, hashIdRipemd160, hashIdSHA256, hashIdSHA512, hashIdWhirlpool}) {
        SCOPED_TRACE(id);
        const size_t blockSize = id == hashIdSHA512 ? 128 : 64;
        for (int trial = 0; trial < 150; ++trial) {
            // The first 15 trials take the edges in order, so this number must match the size of
            // the array; later trials draw 0 to 699 bytes.
            const size_t length = trial < 15 ? edges[trial] : rng() % 700;
            const Bytes m = randomBytes(rng, length);
            const auto cuts = randomCuts(rng, length, blockSize);
            ASSERT_EQ(hex(digestInPieces(id, m, cuts)), hex(oracleDigest(id, m))) << "length " << length;
        }
    }
}

// The accelerated compressions against the portable ones, every form the
// processor can run, whatever TESSARINE_CRYPTO_PORTABLE or _WITHOUT say.
// Odd block counts leave the two-block AVX2 cores a lone last block.
bool processorHasShaExtensions() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 7 reports the SHA extensions in EBX bit 29. The call returns 0 when the processor lacks
    // that leaf, and the && then stops before ebx is used.
    return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & (1u << 29)) && __builtin_cpu_supports("sse4.1");
}

// All three features are required, since running an instruction the processor lacks would end the
// whole test program.
bool processorHasAvx2Bmi2() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
}

// Words is the number of state words and BlockBytes the size of a message block. Neither can be
// deduced from the arguments, so callers spell them out, as in 5 and 64 for SHA-1.
template <typename Word, size_t Words, size_t BlockBytes>
void expectSameCompression(const char* name, void (*portable)(Word*, const uint8_t*, size_t),
                           void (*accelerated)(Word*, const uint8_t*, size_t)) {
    SCOPED_TRACE(name);
    std::mt19937 rng(7);
    for (size_t blocks = 1; blocks <= 40; ++blocks) {
        const Bytes data = randomBytes(rng, BlockBytes * blocks);
        Word expected[Words], actual[Words];
        // A random start state instead of the standard one, as a compression must also continue
        // from the middle of a message. For 32-bit words the cast keeps the low half.
        for (auto& w : expected) w = static_cast<Word>((uint64_t{rng()} << 32) | rng());
        // Copied before either function runs, because both update their state in place.
        std::copy(std::begin(expected), std::end(expected), actual);
        portable(expected, data.data(), blocks);
        accelerated(actual, data.data(), blocks);
        ASSERT_TRUE(std::equal(std::begin(expected), std::end(expected), actual)) << blocks << " blocks";
    }
}

TEST(HashCores, AcceleratedCompressionsMatchPortable) {
    // Stays false when no comparison ran, so the test is then reported as skipped and not as
    // passed.
    bool any = false;
    if (processorHasShaExtensions()) {
        any = true;
        expectSameCompression<uint32_t, 5, 64>("SHA-1, SHA extensions", sha1_transform_portable, sha1_transform_shani);
        expectSameCompression<uint32_t, 8, 64>("SHA-256, SHA extensions", sha256_transform_portable,
                                               sha256_transform_shani);
    }
    if (processorHasAvx2Bmi2()) {
        any = true;
        expectSameCompression<uint32_t, 5, 64>("SHA-1, AVX2", sha1_transform_portable, sha1_transform_avx2);
        expectSameCompression<uint32_t, 8, 64>("SHA-256, AVX2", sha256_transform_portable, sha256_transform_avx2);
        expectSameCompression<uint64_t, 8, 128>("SHA-512, AVX2", sha512_transform_portable, sha512_transform_avx2);
    }
    if (!any) GTEST_SKIP() << "processor has neither the SHA extensions nor AVX2 with BMI2";
}

// Whole digests of long messages on whatever path the environment leaves,
// against OpenSSL: one call over 64 KiB plus odd tails, and the same message in
// uneven updates.
TEST(HashCores, LongMessagesMatchOpenSsl) {
    std::mt19937 rng(64);
    for (int32_t id : {hashIdSHA1, hashIdSHA256, hashIdSHA512}) {
        SCOPED_TRACE(id);
        // In order: whole blocks only, a 63-byte tail, 401 bytes, and 320 bytes, which is five
        // 64-byte blocks but two and a half of SHA-512's.
        for (size_t length : {size_t{65536}, size_t{65536 + 63}, size_t{3 * 128 + 17}, size_t{5 * 64}}) {
            const Bytes m = randomBytes(rng, length);
            ASSERT_EQ(hex(digestInPieces(id, m)), hex(oracleDigest(id, m))) << length;
            std::vector<size_t> cuts;
            for (size_t cut : {1, 127, 129, 300, 4096, 4099})
                if (cut < length) cuts.push_back(cut);
            ASSERT_EQ(hex(digestInPieces(id, m, cuts)), hex(oracleDigest(id, m))) << length;
        }
    }
}

TEST(HashCores, Sha1StateWithoutObject) {
    sha1_state* state = nullptr;
    ASSERT_EQ(sha1_state_new(&state), 0);
    // Two updates that together stay below one block, so the state must hold the first bytes until
    // the end.
    sha1_update(state, "ab", 2);
    sha1_update(state, "c", 1);
    uint8_t digest[20];
    sha1_final(state, digest);
    EXPECT_EQ(hex(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1_state_free(state), 0);
    // The release also has to clear the caller's pointer.
    EXPECT_EQ(state, nullptr);
}

}  // namespace
