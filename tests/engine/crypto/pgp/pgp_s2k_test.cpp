/*
 * Checks the engine's string-to-key derivation against keys that libgcrypt computes from the same
 * salt, password and count. The derivation cases go through derive(), which leaves the record's
 * cipher at 0 so that the caller's key length applies. The other tests set a cipher and watch it
 * override that length, pin the return codes, and cover the one-octet count coding and the byte
 * form of specifiers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/crypto/pgp/pgp_s2k.h"
#include "tests/engine/crypto/pgp/gcrypt_oracle.h"

using namespace pgp_test;

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kSalt[8] = {0xA1, 0x02, 0xB3, 0x04, 0xC5, 0x06, 0xD7, 0x08};

// Returns an empty vector on a nonzero code. The record must carry cipher 0, since a known cipher
// would replace keyLength by its own key size.
Bytes derive(const pgp_s2k& record, const std::string& password, int32_t keyLength) {
    Bytes key(static_cast<size_t>(keyLength));
    int32_t length = keyLength;
    if (pgp_string_to_key(key.data(), &length, reinterpret_cast<const uint8_t*>(password.data()),
                          static_cast<int32_t>(password.size()), &record))
        return {};
    return key;
}

TEST(PgpS2k, KeysEqualLibgcrypt) {
    ASSERT_TRUE(gcryptReady());
    const std::string longPassword(1100, 'p');  // salt and password exceed the smallest count
    struct Case {
        const char* name;
        uint8_t type, hash, count;
        std::string password;
        // Lengths are chosen around the digest size: 32 bytes from 20-byte SHA-1 need a second
        // round, 24 from SHA-256 cut the digest, and 64 from SHA-512 take exactly one.
        int32_t keyLength;
    } cases[] = {
        {"simple MD5", 0, 1, 0, "secret", 16},
        {"simple SHA-1, two rounds", 0, 2, 0, "secret", 32},
        {"salted SHA-256", 1, 8, 0, "secret", 24},
        {"iterated SHA-1 65536", 3, 2, 0x60, "fixture pass", 32},
        {"iterated SHA-512 small count", 3, 10, 0x10, "x", 64},
        {"iterated total below one unit", 3, 2, 0x00, longPassword, 20},
    };
    for (const Case& c : cases) {
        pgp_s2k record{c.type, c.hash, 0, {}, c.count};
        std::copy(kSalt, kSalt + 8, record.salt);
        const unsigned long count = c.type == 3 ? static_cast<unsigned long>(pgp_s2k_count_bytes(c.count)) : 0;
        const Bytes expected = gcryptS2k(c.type, c.hash, c.password, kSalt, count, static_cast<size_t>(c.keyLength));
        // derive() also reports failure as an empty vector, so without this check two failures
        // would compare as equal.
        ASSERT_FALSE(expected.empty()) << c.name;
        EXPECT_EQ(derive(record, c.password, c.keyLength), expected) << c.name;
    }
    // An empty password hashes the salt alone, repeated up to the count
    // (libgcrypt refuses empty passwords, so the digest is taken directly).
    pgp_s2k saltOnly{3, 8, 0, {}, 0x20};
    std::copy(kSalt, kSalt + 8, saltOnly.salt);
    Bytes repeated;
    // Coded count 0x20 means (16 + 0) << (2 + 6) = 4096 octets, which is 512 copies of the 8-byte
    // salt.
    for (int i = 0; i < 4096 / 8; ++i) repeated.insert(repeated.end(), kSalt, kSalt + 8);
    Bytes digest(32);
    gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), repeated.data(), repeated.size());
    EXPECT_EQ(derive(saltOnly, "", 16), Bytes(digest.begin(), digest.begin() + 16));

    // pgp_s2k_derive is the simple S2K; no record means simple MD5.
    Bytes simple(40);
    // 40 bytes are exactly two SHA-1 digests, so the second round is compared in full.
    ASSERT_EQ(pgp_s2k_derive(simple.data(), 40, reinterpret_cast<const uint8_t*>("pw"), 2, 2), 0);
    EXPECT_EQ(simple, gcryptS2k(0, 2, "pw", nullptr, 0, 40));
    Bytes md5(16);
    int32_t length = 16;
    ASSERT_EQ(pgp_string_to_key(md5.data(), &length, reinterpret_cast<const uint8_t*>("pw"), 2, nullptr), 0);
    EXPECT_EQ(md5, gcryptS2k(0, 1, "pw", nullptr, 0, 16));
}

TEST(PgpS2k, KeyLengthComesFromTheCipher) {
    pgp_s2k record{3, 2, 9, {}, 0x60};
    int32_t length = 16;
    // A null key buffer is a size query: code 1, and the caller's 16 is replaced by the 32 bytes
    // of AES-256 (cipher 9).
    EXPECT_EQ(pgp_string_to_key(nullptr, &length, reinterpret_cast<const uint8_t*>("pw"), 2, &record), 1);
    EXPECT_EQ(length, 32);
    record.cipher = 3;
    Bytes key(32);
    length = 32;
    ASSERT_EQ(pgp_string_to_key(key.data(), &length, reinterpret_cast<const uint8_t*>("pw"), 2, &record), 0);
    EXPECT_EQ(length, 16);
    record.cipher = 99;
    EXPECT_EQ(pgp_string_to_key(key.data(), &length, reinterpret_cast<const uint8_t*>("pw"), 2, &record), 48);
    // Cipher 0 leaves the length to the caller, and a length of 0 is refused with 52.
    record.cipher = 0;
    length = 0;
    EXPECT_EQ(pgp_string_to_key(key.data(), &length, reinterpret_cast<const uint8_t*>("pw"), 2, &record), 52);
    // The length becomes valid again so that the unknown hash alone causes the 48.
    record.hash = 77;
    length = 8;
    EXPECT_EQ(pgp_string_to_key(key.data(), &length, reinterpret_cast<const uint8_t*>("pw"), 2, &record), 48);
}

TEST(PgpS2k, CountsAndSpecifiers) {
    // A coded count c stands for (16 + low nibble) << (high nibble + 6): 0x60 gives 16 << 12, 0xFF
    // gives 31 << 21.
    EXPECT_EQ(pgp_s2k_count_bytes(0x60), 65536);
    EXPECT_EQ(pgp_s2k_count_bytes(0xFF), 65011712);
    // 0x68 would code 98304, yet 100000 yields 0x60: requests above 65536 are capped there, and -1
    // selects the same value.
    EXPECT_EQ(pgp_s2k_encode_count(100000), 0x60);
    EXPECT_EQ(pgp_s2k_encode_count(65536), 0x60);
    EXPECT_EQ(pgp_s2k_encode_count(-1), 0x60);
    EXPECT_EQ(pgp_s2k_encode_count(65535), 0x5F);
    EXPECT_EQ(pgp_s2k_encode_count(1024), 0x00);
    // At the bottom the encoder rounds up, because 1024 is the smallest count that can be coded.
    EXPECT_EQ(pgp_s2k_encode_count(1023), 0x00);
    EXPECT_EQ(pgp_s2k_count_bytes(pgp_s2k_encode_count(3000)), 2944);  // the largest coded count not above

    const Bytes iterated = {3, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0x60};
    pgp_s2k record{};
    ASSERT_EQ(pgp_parse_s2k(&record, iterated.data(), 11), 11);
    EXPECT_EQ(record.type, 3);
    EXPECT_EQ(record.hash, 8);
    EXPECT_EQ(record.count, 0x60);
    Bytes written(11);
    int32_t capacity = 0;
    EXPECT_EQ(pgp_write_s2k(&record, nullptr, &capacity), 1);
    EXPECT_EQ(capacity, 11);
    ASSERT_EQ(pgp_write_s2k(&record, written.data(), &capacity), 0);
    EXPECT_EQ(written, iterated);
    EXPECT_EQ(pgp_parse_s2k(&record, iterated.data(), 10), 0);  // cut short
    const Bytes salted = {1, 2, 1, 2, 3, 4, 5, 6, 7, 8};
    // The parser returns the octets consumed, or 0 on refusal; type 1 has no count octet and so
    // ends after 10.
    EXPECT_EQ(pgp_parse_s2k(&record, salted.data(), 10), 10);
    const Bytes simple = {0, 1};
    EXPECT_EQ(pgp_parse_s2k(&record, simple.data(), 2), 2);
    const Bytes gnuDummy = {101, 2, 'G', 'N', 'U', 1};
    EXPECT_EQ(pgp_parse_s2k(&record, gnuDummy.data(), 6), 0);
}

}  // namespace
