#include <gtest/gtest.h>

#include <cstring>

#include "engine/crypto/ciphers/block64/blowfish_core.h"
#include "engine/crypto/ciphers/block64/cast128_core.h"
#include "engine/crypto/ciphers/block64/des_core.h"
#include "engine/crypto/ciphers/block64/gost_core.h"
#include "engine/crypto/ciphers/block64/idea_core.h"
#include "engine/crypto/ciphers/block64/rc2_core.h"
#include "engine/crypto/ciphers/cipher_words.h"
#include "tests/engine/crypto/ciphers/cipher_oracles.h"

namespace {

struct Kat64 {
    const char* key;
    const char* plain;
    const char* cipher;
};

Bytes desRun(const Bytes& key, const Bytes& in, int direction) {
    des_key k{};
    EXPECT_EQ(des_set_key(key.data(), &k), 1);
    Bytes out = in;
    des_crypt_block(out.data(), out.data(), &k, direction);
    return out;
}

Bytes des3Run(const Bytes& key, const Bytes& in, int direction) {
    des3_key k{};
    EXPECT_EQ(des3_set_key(key.data(), &k), 1);
    Bytes out = in;
    for (size_t i = 0; i < in.size(); i += 8) des3_crypt_block(out.data() + i, out.data() + i, &k, direction);
    return out;
}

TEST(DesCore, KnownAnswersParityAndOpenSsl) {
    const Kat64 kats[] = {
        {"0000000000000000", "0000000000000000", "8ca64de9c1b123a7"},
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"ffffffffffffffff", "ffffffffffffffff", "7359b2163e4edc58"},
        // FIPS 81 appendix B, ECB example ("Now is the time for all ").
        {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
        {"0123456789abcdef", "68652074696d6520", "6a271787ab8883f9"},
        {"0123456789abcdef", "666f7220616c6c20", "893d51ec4b563b53"},
    };
    for (const Kat64& kat : kats) {
        EXPECT_EQ(toHex(desRun(hexBytes(kat.key), hexBytes(kat.plain), 0)), kat.cipher);
        EXPECT_EQ(toHex(desRun(hexBytes(kat.key), hexBytes(kat.cipher), 1)), kat.plain);
        Bytes flipped = hexBytes(kat.key);
        for (auto& b : flipped) b ^= 1;  // parity bits only
        EXPECT_EQ(toHex(desRun(flipped, hexBytes(kat.plain), 0)), kat.cipher);
    }
    std::mt19937 rng(11);
    for (int round = 0; round < 20; ++round) {
        const Bytes key = randomBytesFor(rng, 8), plain = randomBytesFor(rng, 8);
        EXPECT_EQ(desRun(key, plain, 0), opensslCrypt("DES-ECB", key, {}, plain, true));
    }
}

TEST(DesCore, TripleDesSp80067ExampleAndOpenSsl) {
    const Bytes key = hexBytes("0123456789abcdef23456789abcdef01456789abcdef0123");
    const Bytes plain = hexBytes("54686520717566636b2062726f776e20666f78206a756d70");
    const Bytes cipher = hexBytes("a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900");
    EXPECT_EQ(des3Run(key, plain, 0), cipher);
    EXPECT_EQ(des3Run(key, cipher, 1), plain);

    const Bytes single = hexBytes("133457799bbcdff1"), block = hexBytes("0123456789abcdef");
    Bytes same;
    for (int i = 0; i < 3; ++i) same.insert(same.end(), single.begin(), single.end());
    EXPECT_EQ(des3Run(same, block, 0), desRun(single, block, 0));

    std::mt19937 rng(12);
    for (int round = 0; round < 20; ++round) {
        const Bytes k = randomBytesFor(rng, 24), p = randomBytesFor(rng, 16);
        EXPECT_EQ(des3Run(k, p, 0), opensslCrypt("DES-EDE3-ECB", k, {}, p, true));
    }
}

Bytes ideaRun(const Bytes& key, const Bytes& in, int direction) {
    idea_key k{};
    EXPECT_EQ(idea_set_key(key.data(), &k), 1);
    Bytes out = in;
    EXPECT_EQ(idea_crypt_block(out.data(), out.data(), &k, direction), 1);
    return out;
}

TEST(IdeaCore, DesignersExampleAndLibgcrypt) {
    const Bytes key = hexBytes("00010002000300040005000600070008");
    EXPECT_EQ(toHex(ideaRun(key, hexBytes("0000000100020003"), 1)), "11fbed2b01986de5");
    EXPECT_EQ(toHex(ideaRun(key, hexBytes("11fbed2b01986de5"), 0)), "0000000100020003");
    idea_key k{};
    EXPECT_EQ(idea_set_key(nullptr, &k), 0);
    EXPECT_EQ(idea_crypt_block(nullptr, nullptr, &k, 1), 0);

    std::mt19937 rng(13);
    for (int round = 0; round < 20; ++round) {
        const Bytes rk = randomBytesFor(rng, 16), p = randomBytesFor(rng, 8);
        const Bytes c = ideaRun(rk, p, 1);
        EXPECT_EQ(c, gcryptEcb(GCRY_CIPHER_IDEA, rk, p, true));
        EXPECT_EQ(ideaRun(rk, c, 0), p);
    }
}

Bytes castRun(const Bytes& key, const Bytes& in, int direction) {
    cast_key k{};
    EXPECT_EQ(cast_set_key(int(key.size()), key.data(), &k), 1);
    Bytes out = in;
    EXPECT_EQ(cast_crypt_block(out.data(), out.data(), &k, direction), 1);
    return out;
}

TEST(Cast128Core, Rfc2144ExamplesAndOpenSsl) {
    const Kat64 kats[] = {
        {"0123456712345678234567893456789a", "0123456789abcdef", "238b4fe5847e44b2"},
        {"01234567123456782345", "0123456789abcdef", "eb6a711a2c02271b"},
        {"0123456712", "0123456789abcdef", "7ac816d16e9b302e"},
    };
    for (const Kat64& kat : kats) {
        EXPECT_EQ(toHex(castRun(hexBytes(kat.key), hexBytes(kat.plain), 1)), kat.cipher) << kat.key;
        EXPECT_EQ(toHex(castRun(hexBytes(kat.key), hexBytes(kat.cipher), 0)), kat.plain) << kat.key;
    }
    std::mt19937 rng(14);
    for (int round = 0; round < 20; ++round) {
        const Bytes k = randomBytesFor(rng, 16), p = randomBytesFor(rng, 8);
        EXPECT_EQ(castRun(k, p, 1), opensslCrypt("CAST5-ECB", k, {}, p, true));
    }
}

Bytes blowfishRun(const Bytes& key, const Bytes& in, bool decrypt) {
    blowfish_key k{};
    EXPECT_EQ(blowfish_set_key(int(key.size() * 8), key.data(), &k), 1);
    uint32_t l = load_be32(in.data()), r = load_be32(in.data() + 4);
    if (decrypt)
        blowfish_decrypt_block(&l, &r, &k);
    else
        blowfish_encrypt_block(&l, &r, &k);
    Bytes out(8);
    store_be32(out.data(), l);
    store_be32(out.data() + 4, r);
    return out;
}

TEST(BlowfishCore, DesignersVectorsAndOpenSsl) {
    const Kat64 kats[] = {
        {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
        {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
        {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
        {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
    };
    for (const Kat64& kat : kats) {
        EXPECT_EQ(toHex(blowfishRun(hexBytes(kat.key), hexBytes(kat.plain), false)), kat.cipher);
        EXPECT_EQ(toHex(blowfishRun(hexBytes(kat.key), hexBytes(kat.cipher), true)), kat.plain);
    }
    blowfish_key k{};
    EXPECT_EQ(blowfish_set_key(64, nullptr, &k), 0);
    std::mt19937 rng(15);
    for (int round = 0; round < 20; ++round) {
        const Bytes key = randomBytesFor(rng, size_t(5 + rng() % 52)), p = randomBytesFor(rng, 8);
        EXPECT_EQ(blowfishRun(key, p, false), opensslCrypt("BF-ECB", key, {}, p, true)) << key.size();
    }
}

Bytes rc2Run(const Bytes& key, int bits, const Bytes& in, bool decrypt) {
    rc2_key k{};
    rc2_set_key(&k, key.data(), int(key.size()), bits);
    Bytes out = in;
    if (decrypt)
        rc2_decrypt_block(&k, out.data(), out.data());
    else
        rc2_encrypt_block(&k, out.data(), out.data());
    return out;
}

TEST(Rc2Core, Rfc2268ExamplesAndOpenSsl) {
    struct Case {
        const char* key;
        int bits;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
        {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
        {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
        {"88", 64, "0000000000000000", "61a8a244adacccf0"},
        {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
        {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
        {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
        {"88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129, "0000000000000000",
         "5b78d3a43dfff1f1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toHex(rc2Run(hexBytes(c.key), c.bits, hexBytes(c.plain), false)), c.cipher) << c.key;
        EXPECT_EQ(toHex(rc2Run(hexBytes(c.key), c.bits, hexBytes(c.cipher), true)), c.plain) << c.key;
    }
    std::mt19937 rng(16);
    for (int round = 0; round < 20; ++round) {
        const size_t length = round % 2 ? 16 : 5;
        const Bytes key = randomBytesFor(rng, length), p = randomBytesFor(rng, 8);
        EXPECT_EQ(rc2Run(key, int(length * 8), p, false), opensslCrypt("RC2-ECB", key, {}, p, true, int(length * 8)));
    }
}

TEST(GostCore, RoundKeysMatchLibgcryptWithTheCryptoProASbox) {
    std::mt19937 rng(17);
    for (int round = 0; round < 20; ++round) {
        const Bytes key = randomBytesFor(rng, 32), p = randomBytesFor(rng, 8);
        uint32_t words[8];
        for (int i = 0; i < 8; ++i) words[i] = load_le32(key.data() + 4 * i);
        gost_key k{};
        gost_set_round_keys(words, &k);
        uint32_t a = load_le32(p.data()), b = load_le32(p.data() + 4);
        gost_encrypt_block(&a, &b, &k);
        Bytes c(8);
        store_le32(c.data(), a);
        store_le32(c.data() + 4, b);
        EXPECT_EQ(c, gcryptEcb(GCRY_CIPHER_GOST28147, key, p, true, "1.2.643.2.2.31.1"));
        gost_decrypt_block(&a, &b, &k);
        EXPECT_EQ(a, load_le32(p.data()));
        EXPECT_EQ(b, load_le32(p.data() + 4));
    }
}

TEST(GostCore, TransformedKeyRoundTripsAndRepeatsForTheZeroKey) {
    const uint8_t zero[32] = {};
    gost_key k{};
    ASSERT_EQ(gost_set_key(zero, &k), 1);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(k.k[i], k.k[i % 2]) << i;
    EXPECT_NE(k.k[0], 0u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(k.k[8 + i], k.k[i]);
        EXPECT_EQ(k.k[16 + i], k.k[i]);
        EXPECT_EQ(k.k[24 + i], k.k[7 - i]);
    }
    EXPECT_EQ(gost_set_key(nullptr, &k), 0);

    std::mt19937 rng(18);
    const Bytes key = randomBytesFor(rng, 32);
    ASSERT_EQ(gost_set_key(key.data(), &k), 1);
    uint32_t a = 0x01234567, b = 0x89abcdef;
    gost_encrypt_block(&a, &b, &k);
    EXPECT_FALSE(a == 0x01234567 && b == 0x89abcdef);
    gost_decrypt_block(&a, &b, &k);
    EXPECT_EQ(a, 0x01234567u);
    EXPECT_EQ(b, 0x89abcdefu);
}

}  // namespace
