/*
 * Covers the session-key side of OpenPGP: the padded block that goes into a public-key encryption,
 * the header of the public-key packet (PKESK), and the password packet (SKESK). Blocks and packets
 * come from the engine's own writers or are assembled by hand here, and libgcrypt supplies the
 * expected keys and ciphertext for SKESK. The buffer functions follow one pattern: a size query
 * answers 1 and sets the capacity, then a second call fills the buffer. The random pool is shared
 * state, so the test that loads it empties it again.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "engine/crypto/pgp/pgp_session_key.h"
#include "engine/crypto/pgp/pgp_skesk.h"
#include "engine/crypto/pka/random_pool.h"
#include "tests/engine/crypto/pgp/gcrypt_oracle.h"

using namespace pgp_test;

namespace {

using Bytes = std::vector<uint8_t>;

// Values wrap modulo 256; 32 bytes from 0xE0 end exactly at 0xFF. Neighbouring bytes differ, so a
// shifted key cannot pass as equal.
Bytes sequence(size_t n, uint8_t first) {
    Bytes out(n);
    std::iota(out.begin(), out.end(), first);
    return out;
}

struct Decoded {
    int rc;
    uint8_t algorithm;
    Bytes key;
};

// The decoder yields a pointer and a length instead of filling a buffer, so the key is copied out
// while block is alive. On failure key stays empty.
Decoded decode(const Bytes& block) {
    Decoded d{};
    const uint8_t* key = nullptr;
    int32_t length = -1;
    d.rc = pgp_decode_session_key(&key, &length, &d.algorithm, block.data(), static_cast<int32_t>(block.size()));
    if (d.rc == 0) d.key.assign(key, key + length);
    return d;
}

// A type-2 block in RFC 4880 order: algorithm, key, sum of the key octets.
Bytes rfcBlock(size_t blockLength, uint8_t algorithm, const Bytes& key) {
    Bytes block = {0x00, 0x02};
    // The 4 octets set aside are separator, algorithm and the two of the sum. For 128 and a
    // 32-byte key the head and padding take 92, and 92 + 4 + 32 = 128. The filler must not be
    // zero.
    block.resize(blockLength - key.size() - 4, 0x5A);
    block.push_back(0x00);
    block.push_back(algorithm);
    block.insert(block.end(), key.begin(), key.end());
    const unsigned sum = std::accumulate(key.begin(), key.end(), 0u) & 0xFFFF;
    block.push_back(static_cast<uint8_t>(sum >> 8));
    block.push_back(static_cast<uint8_t>(sum));
    return block;
}

TEST(PgpSessionKeyBlock, EngineAndRfcOrdersDecodeAlike) {
    const Bytes key = sequence(32, 0xE0);
    Bytes block(128);
    ASSERT_EQ(pgp_encode_session_key(block.data(), 128, 9, key.data(), 32), 0);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x02);
    // The first zero after the type ends the padding; one inside it would shift algorithm and key.
    for (size_t i = 2; i < 128 - 36 - 1; ++i) EXPECT_NE(block[i], 0) << i;
    const Decoded engine = decode(block);
    ASSERT_EQ(engine.rc, 0);
    EXPECT_EQ(engine.algorithm, 9);
    EXPECT_EQ(engine.key, key);
    // The same decoder must take both layouts, with no hint from the caller about which one it
    // gets.
    const Decoded rfc = decode(rfcBlock(128, 9, key));
    ASSERT_EQ(rfc.rc, 0);
    EXPECT_EQ(rfc.algorithm, 9);
    EXPECT_EQ(rfc.key, key);

    // An odd key length: writer and reader count the unpaired byte alike.
    const Bytes odd = {0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_EQ(pgp_encode_session_key(block.data(), 128, 100, odd.data(), 5), 0);
    EXPECT_EQ(decode(block).key, odd);
    // The engine sums big-endian 16-bit words and takes the odd last byte as a high half, giving
    // 0x9966. The octet sum of rfcBlock() would be 0xFF for this key.
    EXPECT_EQ(pgp_session_key_checksum(odd.data(), 5), 0x1122 + 0x3344 + 0x5500);

    // At least 7 padding bytes: key + 3 may reach block length - 10.
    EXPECT_EQ(pgp_encode_session_key(block.data(), 45, 9, key.data(), 32), 0);
    EXPECT_EQ(decode(Bytes(block.begin(), block.begin() + 45)).key, key);
    // Head, separator, algorithm, key and sum take 38 octets: 45 leave 7 for padding, 44 leave
    // only 6.
    EXPECT_EQ(pgp_encode_session_key(block.data(), 44, 9, key.data(), 32), 56);
}

TEST(PgpSessionKeyBlock, MalformedBlocks) {
    const Bytes key = sequence(16, 1);
    Bytes good = rfcBlock(64, 7, key);
    Bytes badSum = good;
    // The octets 1 to 16 add up to 0x0088, so this makes the stored sum 0x0089.
    badSum.back() ^= 1;
    Bytes notZero = good;
    notZero[0] = 1;
    Bytes type3 = good;
    type3[1] = 3;
    Bytes separatorLast = {0x00, 0x02, 0x11, 0x22, 0x33, 0x00};
    // At least three octets must follow the separator, one for the algorithm and two for the sum.
    Bytes twoBehind = {0x00, 0x02, 0x11, 0x00, 0x07, 0x00};
    Bytes noSeparator = {0x00, 0x02, 0x11, 0x22, 0x33, 0x44};
    Bytes type1Run = {0x00, 0x01, 0xFF, 0xFF, 0x17, 0x00, 7, 0, 1, 1};
    // The faults share code 39, so a caller cannot tell from it which check failed.
    const struct {
        const char* name;
        Bytes block;
        int rc;
    } cases[] = {
        {"good", good, 0},
        {"checksum", badSum, 39},
        {"first byte", notZero, 39},
        {"type 3", type3, 39},
        {"separator last", separatorLast, 39},
        {"two bytes behind", twoBehind, 39},
        {"no separator", noSeparator, 39},
        {"broken run", type1Run, 39},
        {"short", {0x00, 0x02}, 39},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.block).rc, c.rc) << c.name;

    // Type 1 with a run of 0xFF ended by 0x00, and with a run of 0x00 ended by 0xFF.
    const Decoded ffRun = decode({0x00, 0x01, 0xFF, 0xFF, 0x00, 7, 0x01, 0x02, 1, 2});
    // Behind algorithm 7 stand 01 02 01 02: key and word sum 0x0102, whichever comes first. An
    // octet sum would be 3.
    ASSERT_EQ(ffRun.rc, 0);
    EXPECT_EQ(ffRun.key, (Bytes{1, 2}));
    const Decoded zeroRun = decode({0x00, 0x01, 0x00, 0x00, 0xFF, 7, 0x01, 0x02, 1, 2});
    ASSERT_EQ(zeroRun.rc, 0);
    EXPECT_EQ(zeroRun.algorithm, 7);
}

TEST(PgpPkesk, HeaderChecks) {
    // Version 3, eight octets of key ID, algorithm 1 (RSA), then one MPI of 9 bits. Its 2 count
    // octets and 2 number octets make the area of 4.
    Bytes body = {3, 1, 2, 3, 4, 5, 6, 7, 8, 1, 0x00, 0x09, 0x01, 0xFF};
    int32_t mpiLength = 0;
    ASSERT_EQ(pgp_check_pkesk(body.data(), static_cast<int32_t>(body.size()), &mpiLength), 0);
    EXPECT_EQ(mpiLength, 4);
    const uint8_t* keyId = nullptr;
    const uint8_t* mpis = nullptr;
    uint8_t algorithm = 0;
    ASSERT_EQ(
        pgp_parse_pkesk_packet(&keyId, &algorithm, &mpis, &mpiLength, body.data(), static_cast<int32_t>(body.size())),
        0);
    // The results point into body and are not copies, so body has to outlive them.
    EXPECT_EQ(keyId, body.data() + 1);
    EXPECT_EQ(mpis, body.data() + 10);
    EXPECT_EQ(algorithm, 1);

    auto check = [&](Bytes b) { return pgp_check_pkesk(b.data(), static_cast<int32_t>(b.size()), &mpiLength); };
    EXPECT_EQ(check(Bytes(body.begin(), body.begin() + 11)), 38);
    Bytes v4 = body;
    v4[0] = 4;
    EXPECT_EQ(check(v4), 37);
    Bytes dsa = body;
    // DSA can only sign, so it cannot carry a session key.
    dsa[9] = 17;
    EXPECT_EQ(check(dsa), 48);
    // Twelve octets include the bit count but none of the number; eleven already fail the minimum
    // length with 38.
    EXPECT_EQ(check(Bytes(body.begin(), body.begin() + 12)), 50);
    EXPECT_EQ(check(Bytes(body.begin(), body.end() - 1)), 50);
    Bytes elgamal = body;
    elgamal[9] = 16;  // two MPIs, only one present
    EXPECT_EQ(check(elgamal), 50);
}

const uint8_t kSessionSalt[8] = {8, 7, 6, 5, 4, 3, 2, 1};

// An empty result means that the size query did not answer 1. After the second call the buffer is
// returned whatever happened, so callers must check rc.
Bytes buildSkesk(uint8_t algorithm, const Bytes& key, uint8_t cipher, const char* password, uint8_t hash,
                 const uint8_t* salt, int32_t count, int* rc) {
    int32_t capacity = 0;
    *rc = pgp_build_skesk(nullptr, &capacity, algorithm, key.data(), static_cast<int32_t>(key.size()), cipher, password,
                          hash, salt, count);
    if (*rc != 1) return {};
    Bytes out(static_cast<size_t>(capacity));
    *rc = pgp_build_skesk(out.data(), &capacity, algorithm, key.data(), static_cast<int32_t>(key.size()), cipher,
                          password, hash, salt, count);
    return out;
}

struct Read {
    int rc;
    uint8_t algorithm;
    Bytes key;
};

// The size query passes capacity 0, with a null buffer for the plain reader and a one-byte scratch
// for the compat one. Codes other than 1 are returned at once with an empty key.
Read readSkesk(const Bytes& body, const char* password, bool compat = false) {
    Read r{};
    int32_t capacity = 0;
    auto reader = compat ? pgp_skesk_session_key_compat : pgp_skesk_session_key;
    Bytes scratch(1);
    r.rc = reader(&r.algorithm, compat ? scratch.data() : nullptr, &capacity, body.data(),
                  static_cast<int32_t>(body.size()), password);
    if (r.rc != 1) return r;
    r.key.resize(static_cast<size_t>(capacity));
    r.rc = reader(&r.algorithm, r.key.data(), &capacity, body.data(), static_cast<int32_t>(body.size()), password);
    return r;
}

TEST(PgpSkesk, BuiltPacketsMatchLibgcryptAndReadBack) {
    ASSERT_TRUE(gcryptReady());
    const Bytes session = sequence(32, 0x40);
    int rc = -1;
    const Bytes body = buildSkesk(9, session, 7, "a password", 8, kSessionSalt, 100000, &rc);
    ASSERT_EQ(rc, 0);
    // 13 octets are version, cipher, S2K type, hash, salt and count; 33 are the algorithm octet
    // and the session key.
    ASSERT_EQ(body.size(), 13u + 33u);
    const Bytes head = {4, 7, 3, 8, 8, 7, 6, 5, 4, 3, 2, 1, 0x60};
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 13), head);
    // The requested 100000 was capped to 65536. The key has the 16 bytes of the packet's cipher,
    // AES-128, not the 32 of the session key.
    const Bytes s2kKey = gcryptS2k(3, GCRY_MD_SHA256, "a password", kSessionSalt, 65536, 16);
    Bytes plain = {9};
    plain.insert(plain.end(), session.begin(), session.end());
    EXPECT_EQ(Bytes(body.begin() + 13, body.end()), gcryptCfbEncrypt(GCRY_CIPHER_AES128, s2kKey, nullptr, plain));

    const Read back = readSkesk(body, "a password");
    ASSERT_EQ(back.rc, 0);
    EXPECT_EQ(back.algorithm, 9);
    EXPECT_EQ(back.key, session);
    // The packet holds no checksum, so the test compares keys and does not expect an error code
    // for a wrong password.
    EXPECT_NE(readSkesk(body, "another").key, session);

    // Without a session key the S2K key is the session key of the packet's cipher.
    const Bytes bare = buildSkesk(0, {}, 7, "pw", 2, kSessionSalt, 1023, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(bare.size(), 13u);
    EXPECT_EQ(bare[12], 0x00);
    const Read bareKey = readSkesk(bare, "pw");
    ASSERT_EQ(bareKey.rc, 0);
    EXPECT_EQ(bareKey.algorithm, 7);
    // The requested 1023 was raised to the smallest codable count, 1024.
    EXPECT_EQ(bareKey.key, gcryptS2k(3, GCRY_MD_SHA1, "pw", kSessionSalt, 1024, 16));
    // A missing password counts as empty.
    EXPECT_EQ(readSkesk(bare, nullptr).key, readSkesk(bare, "").key);
}

TEST(PgpSkesk, SaltFromThePoolAndErrors) {
    const Bytes session = sequence(16, 1);
    random_pool_load(nullptr, 0);
    int32_t capacity = 0;
    // A size query draws nothing, so an empty pool does not matter yet.
    EXPECT_EQ(pgp_build_skesk(nullptr, &capacity, 3, session.data(), 16, 9, "pw", 2, nullptr, -1), 1);
    // 13 octets of header and specifier, 1 of algorithm and 16 of key.
    EXPECT_EQ(capacity, 30);
    Bytes out(30);
    // A null salt asks for 8 octets from the pool, and an empty pool gives 35.
    EXPECT_EQ(pgp_build_skesk(out.data(), &capacity, 3, session.data(), 16, 9, "pw", 2, nullptr, -1), 35);
    const uint8_t pool[8] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22};
    random_pool_load(pool, 8);
    ASSERT_EQ(pgp_build_skesk(out.data(), &capacity, 3, session.data(), 16, 9, "pw", 2, nullptr, -1), 0);
    EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 12), Bytes(pool, pool + 8));
    // Empties the pool so that later tests do not depend on this one.
    random_pool_load(nullptr, 0);
    EXPECT_EQ(readSkesk(out, "pw").key, session);
    EXPECT_EQ(pgp_build_skesk(out.data(), &capacity, 3, session.data(), 16, 99, "pw", 2, kSessionSalt, -1), 48);

    uint8_t algorithm = 0;
    Bytes key(32);
    capacity = 32;
    EXPECT_EQ(pgp_skesk_session_key(&algorithm, key.data(), &capacity, out.data(), 2, "pw"), 38);
    Bytes badS2k = out;
    // Octet 2 is the S2K type, and type 2 is not a defined one.
    badS2k[2] = 2;
    EXPECT_EQ(pgp_skesk_session_key(&algorithm, key.data(), &capacity, badS2k.data(), 30, "pw"), 40);
    // Unlike the plain reader, which takes a missing password as empty, the compat reader refuses
    // it with 29.
    EXPECT_EQ(pgp_skesk_session_key_compat(&algorithm, key.data(), &capacity, out.data(), 30, nullptr), 29);
}

TEST(PgpSkesk, CompatReadsKeysEncipheredWithTheHashIdAsCipher) {
    ASSERT_TRUE(gcryptReady());
    // SKESK cipher AES-128, S2K hash RIPEMD-160 (id 3): the key was enciphered with CAST5 (cipher id 3).
    const Bytes session = sequence(32, 0x90);
    Bytes body = {4, 7, 3, 3};
    body.insert(body.end(), kSessionSalt, kSessionSalt + 8);
    body.push_back(0x10);
    const Bytes s2kKey = gcryptS2k(3, GCRY_MD_RMD160, "compat", kSessionSalt, 2048, 16);
    Bytes plain = {9};
    plain.insert(plain.end(), session.begin(), session.end());
    // AES-128 and CAST5 both take 16-byte keys, so the derived key is the same for either and only
    // the cipher differs.
    const Bytes encrypted = gcryptCfbEncrypt(GCRY_CIPHER_CAST5, s2kKey, nullptr, plain);
    ASSERT_FALSE(encrypted.empty());
    body.insert(body.end(), encrypted.begin(), encrypted.end());

    const Read compat = readSkesk(body, "compat", true);
    ASSERT_EQ(compat.rc, 0);
    EXPECT_EQ(compat.algorithm, 9);
    EXPECT_EQ(compat.key, session);
    // The plain reader follows the cipher octet, deciphers with AES-128 and ends up with other
    // bytes.
    EXPECT_NE(readSkesk(body, "compat").key, session);
}

}  // namespace
