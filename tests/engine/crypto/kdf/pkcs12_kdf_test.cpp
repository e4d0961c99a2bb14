/*
 * Checks pkcs12_derive_key against OpenSSL and against RFC 7292's recipe written out in rfc7292,
 * then checks how long derivations are cancelled. rfc7292 takes the block length and the hash as
 * parameters, so one body serves OpenSSL digests through evpHash and the engine's objects through
 * objectHash. That is needed where the engine's 64-byte block differs from the hash's own, as with
 * SHA-512. For cancellation, a KdfStopScope installs a check for as long as the scope lives, and
 * StopAfter counts how often that check is asked.
 */
#include "engine/crypto/kdf/pkcs12_kdf.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/crypto/hashes/hash_registry.h"
#include "engine/crypto/kdf/kdf_stop.h"
#include "engine/crypto/pgp/pgp_s2k.h"
#include "tests/engine/crypto/hashes/hash_test_support.h"

using namespace hash_test;

namespace {

// One derivation's arguments without the hash, so that the engine, OpenSSL and the written-out
// recipe can all run on the same row.
struct Inputs {
    std::string password;  // bytes as given, here ASCII
    Bytes salt;
    // 0 gives the same key as 1.
    int iterations;
    // The RFC's ID byte: 1 for a key, 2 for an IV, 3 for a MAC key.
    int purpose;
    int length;
};

std::vector<Inputs> inputTable() {
    // Seeded inside the function, so each call returns the same rows. They cover an empty
    // password, an empty salt, both empty, salts of 64 and 65 bytes around the block edge, and
    // keys longer than one digest.
    std::mt19937 rng(12);
    return {
        {"password", {1, 2, 3, 4, 5, 6, 7, 8}, 1, 1, 24},
        {"password", {1, 2, 3, 4, 5, 6, 7, 8}, 2048, 2, 8},
        {"", randomBytes(rng, 20), 5, 3, 20},
        {"correct horse battery staple, a password longer than one block of sixty-four", {}, 3, 1, 64},
        {"x", randomBytes(rng, 64), 0, 1, 100},
        {"secret", randomBytes(rng, 65), 17, 2, 33},
        {"", {}, 1, 1, 16},
    };
}

Bytes ours(const Inputs& in, int hashId) {
    Bytes out(static_cast<size_t>(in.length));
    EXPECT_EQ(pkcs12_derive_key(out.data(), in.length, in.salt.data(), static_cast<int32_t>(in.salt.size()),
                                in.iterations, reinterpret_cast<const uint8_t*>(in.password.data()),
                                static_cast<int32_t>(in.password.size()), in.purpose, hashId),
              0);
    return out;
}

// Whirlpool lives in OpenSSL's legacy provider; loading one provider by hand
// means loading the default one by hand too. Unloaded at the end so that
// nothing stays allocated.
class Pkcs12Kdf : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
        legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
    }
    static void TearDownTestSuite() {
        OSSL_PROVIDER_unload(legacyProvider);
        OSSL_PROVIDER_unload(defaultProvider);
    }
    // Runs before each test in the fixture. If a provider could not be loaded, the test ends here
    // instead of failing later on a digest that can't be computed.
    void SetUp() override { ASSERT_TRUE(defaultProvider && legacyProvider); }

    static inline OSSL_PROVIDER* defaultProvider = nullptr;
    static inline OSSL_PROVIDER* legacyProvider = nullptr;
};

Bytes openssl(const Inputs& in, const EVP_MD* md) {
    Bytes out(static_cast<size_t>(in.length));
    // Copies, because OpenSSL's function takes non-const pointers. Its _uni form uses the password
    // bytes as they stand, with no conversion to UTF-16, just as pkcs12_derive_key is given them.
    Bytes password(in.password.begin(), in.password.end());
    Bytes salt = in.salt;
    EXPECT_EQ(PKCS12_key_gen_uni(password.data(), static_cast<int>(password.size()), salt.data(),
                                 static_cast<int>(salt.size()), in.purpose, in.iterations, in.length, out.data(), md),
              1);
    return out;
}

// RFC 7292 appendix B written out with the block length v as a parameter;
// H gets D and I as two separate pieces.
using TwoPieceHash = std::function<Bytes(const Bytes& first, const Bytes* second)>;

Bytes rfc7292(const Inputs& in, size_t v, const TwoPieceHash& hash) {
    auto repeatTo = [v](const Bytes& source) {
        // Rounds up to whole blocks: with v = 64, a 20-byte salt fills 64 bytes and a 65-byte salt
        // fills 128. An empty source would give an empty result.
        Bytes out((source.size() + v - 1) / v * v);
        for (size_t i = 0; i < out.size(); ++i) out[i] = source[i % source.size()];
        return out;
    };
    // D is the purpose byte repeated over one whole block.
    const Bytes d(v, static_cast<uint8_t>(in.purpose));
    Bytes i = in.salt.empty() ? Bytes{} : repeatTo(in.salt);
    if (!in.password.empty()) {
        const Bytes p = repeatTo(bytesOf(in.password));
        i.insert(i.end(), p.begin(), p.end());
    }
    Bytes out;
    while (out.size() < static_cast<size_t>(in.length)) {
        Bytes a = hash(d, &i);
        for (int round = 1; round < in.iterations; ++round) a = hash(a, nullptr);
        out.insert(out.end(), a.begin(), a.end());
        Bytes b(v);
        // B is A repeated to one block: for SHA-1 and v = 64, three copies of its 20 bytes and the
        // first 4 again.
        for (size_t k = 0; k < v; ++k) b[k] = a[k % a.size()];
        for (size_t offset = 0; offset < i.size(); offset += v) {
            unsigned carry = 1;
            for (size_t k = v; k-- > 0;) {
                carry += i[offset + k] + b[k];
                i[offset + k] = static_cast<uint8_t>(carry);
                carry >>= 8;
            }
        }
    }
    out.resize(static_cast<size_t>(in.length));
    return out;
}

TwoPieceHash evpHash(const EVP_MD* md) {
    return [md](const Bytes& first, const Bytes* second) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, first.data(), first.size());
        // Null means there is no second piece; an empty one is still passed on.
        if (second) EVP_DigestUpdate(ctx, second->data(), second->size());
        EVP_DigestFinal_ex(ctx, out.data(), nullptr);
        EVP_MD_CTX_free(ctx);
        return out;
    };
}

// The engine's own hash object, fed in the same pieces (the split matters for
// the per-call padded Keccak-512).
TwoPieceHash objectHash(int32_t id) {
    return [id](const Bytes& first, const Bytes* second) {
        return second ? digestInPieces(id,
                                       [&] {
                                           Bytes joined = first;
                                           joined.insert(joined.end(), second->begin(), second->end());
                                           return joined;
                                       }(),
                                       {first.size()})
                      : digestInPieces(id, first);
    };
}

TEST_F(Pkcs12Kdf, MatchesOpenSslForHashesWith64ByteBlocks) {
    // 255 stands for SHA-1 here, although hash_create refuses that id. 8 and 128 are both SHA-256.
    const std::pair<int, const EVP_MD*> hashes[] = {{1, EVP_md5()},        {2, EVP_sha1()},     {255, EVP_sha1()},
                                                    {3, EVP_ripemd160()},  {128, EVP_sha256()}, {8, EVP_sha256()},
                                                    {129, EVP_whirlpool()}};
    for (auto [id, md] : hashes)
        for (const auto& in : inputTable()) {
            // OpenSSL refuses an empty salt with an empty password; there the
            // written-out derivation below stands in.
            const Bytes expected =
                in.salt.empty() && in.password.empty() ? rfc7292(in, 64, evpHash(md)) : openssl(in, md);
            EXPECT_EQ(hex(ours(in, id)), hex(expected))
                << "hash " << id << ", password '" << in.password << "', " << in.iterations << " iterations";
        }
}

// MD5, SHA-1, RIPEMD-160 and SHA-256 run on their compressions directly: counts around the
// stop check's polling steps, salts and passwords around the block length,
// keys of one to several digests, with a check installed that never stops.
TEST_F(Pkcs12Kdf, DirectCompressionsMatchOpenSslAcrossPollingSteps) {
    struct NeverStop {
        static bool check(void*) { return false; }
    };
    // Stays in force for the whole test, so each derivation runs with polling active and must
    // still give OpenSSL's key.
    KdfStopScope scope(&NeverStop::check, nullptr);
    std::mt19937 rng(4096);
    const int counts[] = {1, 2, 31, 32, 33, 63, 64, 65, 97, 1000};
    // No salt is empty, so the pair of empty salt and empty password that OpenSSL refuses can't
    // come up.
    const size_t saltLengths[] = {1, 8, 20, 63, 64, 65, 130};
    const char* passwords[] = {"", "p", "a password of exactly sixty-four bytes, padded out with dots....",
                               "a password one byte longer than one block, sixty-five bytes long."};
    // 20 and 21 lie around the SHA-1 digest length, 32 and 33 around that of SHA-256, where one
    // more byte needs another block.
    const int lengths[] = {1, 20, 21, 32, 33, 64, 100};
    const std::pair<int, const EVP_MD*> hashes[] = {{hashIdMD5, EVP_md5()},
                                                    {hashIdSHA1, EVP_sha1()},
                                                    {255, EVP_sha1()},
                                                    {hashIdRipemd160, EVP_ripemd160()},
                                                    {hashIdSHA256, EVP_sha256()},
                                                    {hashIdSHA256OpenPGP, EVP_sha256()}};
    for (auto [id, md] : hashes)
        for (int k = 0; k < 20; ++k) {
            // k % 10 uses each count twice per hash, while the rest is drawn at random. Braces fix
            // the order of the draws from left to right, so the cases repeat from run to run.
            Inputs in{passwords[rng() % 4], randomBytes(rng, saltLengths[rng() % 7]), counts[k % 10],
                      1 + int(rng() % 3), lengths[rng() % 7]};
            EXPECT_EQ(hex(ours(in, id)), hex(openssl(in, md)))
                << "hash " << id << ", " << in.iterations << " iterations, salt " << in.salt.size() << ", password "
                << in.password.size() << ", key " << in.length;
        }
}

TEST_F(Pkcs12Kdf, Sha512KeepsThe64ByteBlock) {
    for (const auto& in : inputTable()) {
        if (in.salt.empty() && in.password.empty()) continue;  // OpenSSL refuses it
        // The written-out derivation with SHA-512's own 128-byte block is
        // OpenSSL's; ours uses 64 bytes and so differs from it.
        ASSERT_EQ(hex(rfc7292(in, 128, evpHash(EVP_sha512()))), hex(openssl(in, EVP_sha512())));
        // The assertion above shows that the written-out recipe agrees with OpenSSL at 128 bytes
        // before its 64-byte result serves as the expected value. The block length sets the size
        // of D, so even the first digest differs; keys made with one length can't be reproduced
        // with the other.
        EXPECT_EQ(hex(ours(in, 10)), hex(rfc7292(in, 64, evpHash(EVP_sha512()))));
        EXPECT_NE(hex(ours(in, 10)), hex(openssl(in, EVP_sha512())));
    }
}

TEST_F(Pkcs12Kdf, SkeinAndKeccakFollowTheSameRecipe) {
    for (const auto& in : inputTable()) {
        // Both sides use the engine's own hash objects, so this tests the recipe and the way
        // updates are split, not the hash functions.
        EXPECT_EQ(hex(ours(in, 131)), hex(rfc7292(in, 64, objectHash(131))));
        EXPECT_EQ(hex(ours(in, 130)), hex(rfc7292(in, 64, objectHash(130))));
    }
    // An empty I is still its own update call for Keccak-512: H(D, I) is not H(D).
    const Inputs empty{"", {}, 1, 1, 64};
    // With purpose 1 and a 64-byte block, D is 64 bytes of 0x01. The 64-byte key is one whole
    // digest, so the two sides differ only by the empty second update.
    EXPECT_NE(hex(ours(empty, 130)), hex(digestInPieces(130, Bytes(64, 1))));
}

TEST_F(Pkcs12Kdf, EdgeCases) {
    const Inputs base{"pw", {9, 9, 9}, 1, 1, 24};
    Inputs zero = base;
    zero.iterations = 0;
    EXPECT_EQ(hex(ours(zero, 2)), hex(ours(base, 2)));

    uint8_t out[4] = {0xaa, 0xaa, 0xaa, 0xaa};
    // Even the unknown id 77 gives 0, because a zero length is answered before the id is looked
    // at.
    EXPECT_EQ(pkcs12_derive_key(out, 0, nullptr, 0, 1, nullptr, 0, 1, 77), 0);  // nothing asked: nothing checked
    EXPECT_EQ(hex(out, 4), "aaaaaaaa");
    // 254 is refused although its neighbour 255 is taken as SHA-1.
    for (int id : {0, 5, 9, 11, 254})
        EXPECT_EQ(pkcs12_derive_key(out, 4, nullptr, 0, 1, nullptr, 0, 1, id), pkcs12KdfUnknownHash) << id;
    // A negative length, and below it a null salt with length 3, share the code for an unknown
    // hash, so that code alone doesn't tell a caller which argument was refused.
    EXPECT_EQ(pkcs12_derive_key(out, -1, nullptr, 0, 1, nullptr, 0, 1, 2), pkcs12KdfUnknownHash);
    EXPECT_EQ(pkcs12_derive_key(out, 4, nullptr, 3, 1, nullptr, 0, 1, 2), pkcs12KdfUnknownHash);
}

// A check that says stop from its `after`-th question on, counting questions.
struct StopAfter {
    int after;
    int asked = 0;
    // Static with a void pointer to fit the callback that KdfStopScope takes; self is the pointer
    // handed to the scope.
    static bool check(void* self) {
        auto* stop = static_cast<StopAfter*>(self);
        // Counts before comparing: with after = 3 the answers are false, false, true.
        return ++stop->asked >= stop->after;
    }
};

bool allZero(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes)
        if (b != 0) return false;
    return true;
}

// Counts that would run for hours end once the check says stop, with the
// cancellation code and no partial key left in the output.
TEST(KdfStop, HugeCountsEndWhenTheCheckSaysStop) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table can't capture and must set up
        // their own inputs.
        int (*derive)(std::vector<uint8_t>& key);
        // PKCS #12 and OpenPGP report cancellation with different codes.
        int cancelled;
    };
    const Case cases[] = {
        {"PKCS #12, Whirlpool, 2^31 - 1 rounds",
         [](std::vector<uint8_t>& key) {
             const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
             // "pw" as big-endian UTF-16 with its two-byte terminator, 6 bytes in all. The caller
             // has to supply this form.
             const uint8_t password[] = {0, 'p', 0, 'w', 0, 0};
             return pkcs12_derive_key(key.data(), int32_t(key.size()), salt, 8, 0x7FFFFFFF, password, 6, 1,
                                      hashIdWhirlpool);
         },
         pkcs12KdfCancelled},
        {"PKCS #12, SHA-1, 2^31 - 1 rounds",
         [](std::vector<uint8_t>& key) {
             const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
             const uint8_t password[] = {0, 'p', 0, 'w', 0, 0};
             return pkcs12_derive_key(key.data(), int32_t(key.size()), salt, 8, 0x7FFFFFFF, password, 6, 1, hashIdSHA1);
         },
         pkcs12KdfCancelled},
        {"PKCS #12, SHA-256, 2^31 - 1 rounds",
         [](std::vector<uint8_t>& key) {
             const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
             const uint8_t password[] = {0, 'p', 0, 'w', 0, 0};
             return pkcs12_derive_key(key.data(), int32_t(key.size()), salt, 8, 0x7FFFFFFF, password, 6, 1,
                                      hashIdSHA256);
         },
         pkcs12KdfCancelled},
        {"OpenPGP iterated S2K, 65 MB per round",
         [](std::vector<uint8_t>& key) {
             // The coded count 0xFF means (16 + 15) << (15 + 6) = 65,011,712 bytes hashed per
             // round. SHA-1 gives 20 bytes a round, so the 64-byte key would take four.
             pgp_s2k s2k{3, uint8_t(hashIdSHA1), 0, {1, 2, 3, 4, 5, 6, 7, 8}, 0xFF};
             const uint8_t password[] = {'p', 'w'};
             int32_t length = int32_t(key.size());
             return pgp_string_to_key(key.data(), &length, password, 2, &s2k);
         },
         pgpCancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StopAfter stop{3};
        // Filled with 0xAA, so the zeros expected below must have been written by the cancelled
        // derivation itself.
        std::vector<uint8_t> key(64, 0xAA);
        {
            KdfStopScope scope(&StopAfter::check, &stop);
            EXPECT_EQ(c.derive(key), c.cancelled);
        }
        EXPECT_EQ(stop.asked, 3);  // asked until it said stop, then never again
        EXPECT_TRUE(allZero(key));
    }
}

TEST(KdfStop, ScopesNestAndWithoutOneNothingStops) {
    // With no scope alive the answer is no, so a derivation runs to its end.
    EXPECT_FALSE(kdf_should_stop());
    StopAfter outer{1};
    KdfStopScope outerScope(&StopAfter::check, &outer);
    {
        StopAfter inner{1000};
        KdfStopScope innerScope(&StopAfter::check, &inner);
        // The innermost scope alone is asked: the outer check would say stop at its first
        // question, yet its count stays 0.
        EXPECT_FALSE(kdf_should_stop());
        EXPECT_EQ(outer.asked, 0);
    }
    // The inner scope has ended, so the outer check is back in force and is asked for the first
    // time.
    EXPECT_TRUE(kdf_should_stop());
    EXPECT_TRUE(kdf_should_stop());  // a stop sticks within its scope
    // Two calls but one question: the second answer came from the remembered stop.
    EXPECT_EQ(outer.asked, 1);
    // A check that never stops leaves a derivation's result as it was.
    StopAfter never{1 << 30};
    // Hides the outer scope, whose remembered stop would otherwise cancel the derivation below.
    KdfStopScope neverScope(&StopAfter::check, &never);
    std::vector<uint8_t> key(20), again(20);
    const uint8_t salt[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    const uint8_t password[] = {0, 'p', 0, 0};
    ASSERT_EQ(pkcs12_derive_key(key.data(), 20, salt, 8, 2048, password, 4, 1, hashIdSHA1), 0);
    {
        // A null check is accepted as well, and the key derived under it must equal the one
        // derived while a check was being asked.
        KdfStopScope none(nullptr, nullptr);
        ASSERT_EQ(pkcs12_derive_key(again.data(), 20, salt, 8, 2048, password, 4, 1, hashIdSHA1), 0);
    }
    EXPECT_EQ(key, again);
}

}  // namespace
