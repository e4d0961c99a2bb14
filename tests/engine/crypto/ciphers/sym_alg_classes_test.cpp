#include <gtest/gtest.h>

#include <memory>

#include "engine/crypto/ciphers/block128/rc6_core.h"
#include "engine/crypto/ciphers/block128/twofish_core.h"
#include "engine/crypto/ciphers/block64/gost_core.h"
#include "engine/crypto/ciphers/cipher_words.h"
#include "engine/crypto/ciphers/sym_alg_block128.h"
#include "engine/crypto/ciphers/symalg_registry.h"
#include "tests/engine/crypto/ciphers/cipher_oracles.h"
#include "tests/engine/crypto/ciphers/sym_alg_handle.h"

namespace {

Bytes ecb(cSymAlg* alg, const Bytes& in, bool encrypt) {
    Bytes out(in.size());
    const int rc = encrypt ? alg->encryptBlock(in.data(), out.data(), int32_t(in.size()))
                           : alg->decryptBlock(in.data(), out.data(), int32_t(in.size()));
    EXPECT_EQ(rc, 0);
    return out;
}

// Every class through the registry against an oracle, several blocks at once.
TEST(SymAlgClasses, EcbMatchesTheOracles) {
    struct Case {
        uint32_t id;
        size_t keyBytes;
        const char* openssl;
        int gcrypt;
    } cases[] = {
        {7, 16, "AES-128-ECB", 0},
        {8, 24, "AES-192-ECB", 0},
        {9, 32, "AES-256-ECB", 0},
        {136, 32, "AES-256-ECB", 0},
        {2, 24, "DES-EDE3-ECB", 0},
        {3, 16, "CAST5-ECB", 0},
        {4, 16, "BF-ECB", 0},
        {128, 32, "BF-ECB", 0},
        {129, 56, "BF-ECB", 0},
        {131, 8, "DES-ECB", 0},
        {26, 16, "ARIA-128-ECB", 0},
        {27, 24, "ARIA-192-ECB", 0},
        {28, 32, "ARIA-256-ECB", 0},
        {100, 5, "RC2-ECB", 0},
        {101, 16, "RC2-ECB", 0},
        {1, 16, nullptr, GCRY_CIPHER_IDEA},
        {137, 32, nullptr, GCRY_CIPHER_SERPENT256},
        {138, 32, nullptr, GCRY_CIPHER_TWOFISH},
        {10, 32, nullptr, GCRY_CIPHER_TWOFISH},
    };
    std::mt19937 rng(105);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const Bytes key = randomBytesFor(rng, c.keyBytes);
        const Bytes plain = randomBytesFor(rng, size_t(symalg_id_block_size(c.id)) * 5);
        Alg alg = make(c.id, key);
        const Bytes expected = c.openssl ? opensslCrypt(c.openssl, key, {}, plain, true,
                                                        c.id == 100 || c.id == 101 ? int(8 * c.keyBytes) : 0)
                                         : gcryptEcb(c.gcrypt, key, plain, true);
        EXPECT_EQ(ecb(alg.get(), plain, true), expected);
        EXPECT_EQ(ecb(alg.get(), expected, false), plain);
        Bytes inPlace = plain;
        ASSERT_EQ(alg->encryptBlock(inPlace.data(), inPlace.data(), int32_t(inPlace.size())), 0);
        EXPECT_EQ(inPlace, expected);
    }
}

TEST(SymAlgClasses, GostUsesLittleEndianHalvesAndTheTransformedKey) {
    std::mt19937 rng(133);
    const Bytes key = randomBytesFor(rng, 32), plain = randomBytesFor(rng, 16);
    Alg alg = make(133, key);
    gost_key k{};
    gost_set_key(key.data(), &k);
    Bytes expected = plain;
    for (size_t i = 0; i < expected.size(); i += 8) {
        uint32_t a = load_le32(&expected[i]), b = load_le32(&expected[i + 4]);
        gost_encrypt_block(&a, &b, &k);
        store_le32(&expected[i], a);
        store_le32(&expected[i + 4], b);
    }
    EXPECT_EQ(ecb(alg.get(), plain, true), expected);
    EXPECT_EQ(ecb(alg.get(), expected, false), plain);
}

TEST(SymAlgClasses, CamelliaClassesUseTheStoredSchedule) {
    const Bytes plain = hexBytes("0123456789abcdeffedcba9876543210");
    struct Case {
        uint32_t id;
        const char* key;
        const char* cipher;
    } cases[] = {
        {11, "0123456789abcdeffedcba9876543210", "762aac7d704ef7c1692fabe69c076a66"},
        {12, "0123456789abcdeffedcba98765432100011223344556677", "d9db25e52769e4833e16eeae3e2f7531"},
        {13, "0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff", "eb11dd37e99aec7ab52549f3b4593ac0"},
    };
    for (const Case& c : cases) {
        Alg alg = make(c.id, hexBytes(c.key));
        EXPECT_EQ(toHex(ecb(alg.get(), plain, true)), c.cipher);
    }
}

TEST(SymAlgClasses, ShortKeysArePaddedWithoutReadingPastThem) {
    std::mt19937 rng(7);
    const Bytes plain = randomBytesFor(rng, 32);
    // AES with 16 bytes is AES-128 whichever AES id made it.
    const Bytes key16 = randomBytesFor(rng, 16);
    for (uint32_t id : {7u, 8u, 9u, 136u})
        EXPECT_EQ(ecb(make(id, key16).get(), plain, true), opensslCrypt("AES-128-ECB", key16, {}, plain, true));

    // From 32 bytes up the schedule is told the length as it stands: 128, 192
    // and 256 read as bits (AES-128 of the first 16 bytes here), others are refused.
    Bytes key128 = randomBytesFor(rng, 128);
    const Bytes first16(key128.begin(), key128.begin() + 16);
    EXPECT_EQ(ecb(make(9, key128).get(), plain, true), opensslCrypt("AES-128-ECB", first16, {}, plain, true));
    cSymAlg* refused = nullptr;
    EXPECT_EQ(symalg_create(&refused, 9, key128.data(), 40), 24);

    // Twofish, Serpent and RC6 zero-pad to 32 bytes (heap copies, so a read
    // past the key would show under the address sanitizer).
    auto padded = [](const Bytes& k) {
        Bytes p = k;
        p.resize(32, 0);
        return p;
    };
    for (uint32_t id : {10u, 137u, 135u}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(ecb(make(id, key16).get(), plain, true), ecb(make(id, padded(key16)).get(), plain, true));
    }
    // Serpent gets no padding bit and Twofish always the 256-bit schedule: both
    // differ from the standard short-key forms.
    EXPECT_EQ(ecb(make(137, key16).get(), plain, true), gcryptEcb(GCRY_CIPHER_SERPENT256, padded(key16), plain, true));
    EXPECT_NE(ecb(make(137, key16).get(), plain, true), gcryptEcb(GCRY_CIPHER_SERPENT128, key16, plain, true));
    EXPECT_EQ(ecb(make(10, key16).get(), plain, true), gcryptEcb(GCRY_CIPHER_TWOFISH, padded(key16), plain, true));
    EXPECT_NE(ecb(make(10, key16).get(), plain, true), gcryptEcb(GCRY_CIPHER_TWOFISH128, key16, plain, true));

    rc6_key rk{};
    rc6_set_key(padded(key16).data(), &rk);
    uint8_t block[16];
    rc6_crypt_block(&rk, plain.data(), block, 1);
    const Bytes viaClass = ecb(make(135, key16).get(), plain, true);
    EXPECT_EQ(Bytes(block, block + 16), Bytes(viaClass.begin(), viaClass.begin() + 16));

    // Triple DES with 16 bytes has K3 = 0, not K1.
    const Bytes k2 = randomBytesFor(rng, 16);
    Bytes k3 = k2;
    k3.resize(24, 0);
    EXPECT_EQ(ecb(make(2, k2).get(), plain, true), opensslCrypt("DES-EDE3-ECB", k3, {}, plain, true));
    // CAST5 with 5 bytes still runs 16 rounds of the zero-padded key.
    const Bytes k5 = randomBytesFor(rng, 5);
    Bytes k5p = k5;
    k5p.resize(16, 0);
    EXPECT_EQ(ecb(make(3, k5).get(), plain, true), opensslCrypt("CAST5-ECB", k5p, {}, plain, true));
    EXPECT_NE(ecb(make(3, k5).get(), plain, true), opensslCrypt("CAST5-ECB", k5, {}, plain, true));
}

TEST(SymAlgClasses, BlowfishKeyLengthsAndWordOrder) {
    const Bytes key3 = hexBytes("a1b2c3"), key5 = hexBytes("a1b2c30000");
    const Bytes plain = hexBytes("0011223344556677");
    EXPECT_EQ(ecb(make(4, key3).get(), plain, true), opensslCrypt("BF-ECB", key5, {}, plain, true));

    std::mt19937 rng(4);
    const Bytes key60 = randomBytesFor(rng, 60);
    const Bytes key56(key60.begin(), key60.begin() + 56);
    EXPECT_EQ(ecb(make(4, key60).get(), plain, true), ecb(make(129, key56).get(), plain, true));

    Alg zero = make(4, Bytes(8, 0));
    const Bytes block(8, 0);
    EXPECT_EQ(toHex(ecb(zero.get(), block, true)), "4ef997456198dd78");
    zero->setWordOrder(1);
    const Bytes little = ecb(zero.get(), block, true);
    EXPECT_NE(toHex(little), "4ef997456198dd78");
    EXPECT_EQ(toHex(little), "4597f94e78dd9861");  // the same words, stored little-endian
    EXPECT_EQ(ecb(zero.get(), little, false), block);

    Alg other = make(4, key5);
    other->setWordOrder(1);
    const Bytes p = randomBytesFor(rng, 8);
    EXPECT_EQ(ecb(other.get(), ecb(other.get(), p, true), false), p);

    // Many blocks go four at a time, the rest one by one.
    const Bytes many = randomBytesFor(rng, 8 * 39);
    const Bytes sealed = opensslCrypt("BF-ECB", key5, {}, many, true);
    EXPECT_EQ(ecb(make(4, key5).get(), many, true), sealed);
    EXPECT_EQ(ecb(make(4, key5).get(), sealed, false), many);
    EXPECT_EQ(ecb(other.get(), ecb(other.get(), many, true), false), many);
}

TEST(SymAlgClasses, BlockOperationLengths) {
    Alg aes = make(9, Bytes(32, 1));
    uint8_t buffer[48] = {};
    EXPECT_EQ(aes->encryptBlock(buffer, buffer, 24), 26);
    EXPECT_EQ(aes->decryptBlock(buffer, buffer, 24), 26);
    EXPECT_EQ(aes->encryptBlock(buffer, buffer, 0), 0);
    EXPECT_EQ(aes->encryptBlock(buffer, buffer, -16), 0);
    EXPECT_EQ(make(2, Bytes(24, 1))->encryptBlock(buffer, buffer, 12), 26);

    Alg dummy = make(0, {});
    const uint8_t in[5] = {1, 2, 3, 4, 5};
    uint8_t out[5] = {};
    EXPECT_EQ(dummy->encryptBlock(in, out, 5), 0);
    EXPECT_EQ(0, std::memcmp(in, out, 5));
    int32_t block = -1, key = -1;
    EXPECT_TRUE(dummy->getSizes(&block, &key));
    EXPECT_EQ(block, 0);
    EXPECT_EQ(key, 0);
}

TEST(SymAlgClasses, AesExposesItsSchedule) {
    Alg aes = make(9, hexBytes("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
    const aes_key* schedule = static_cast<cAlgRIJN*>(aes.get())->schedule();
    ASSERT_NE(schedule, nullptr);
    EXPECT_EQ(aes_rounds(&schedule->enc), 14);
    uint8_t block[16];
    std::memcpy(block, hexBytes("00112233445566778899aabbccddeeff").data(), 16);
    ASSERT_EQ(aes_encrypt_blocks(&schedule->enc, block, block, 1), 0);
    EXPECT_EQ(toHex(block, 16), "8ea2b7ca516745bfeafc49904b496089");
}

}  // namespace
