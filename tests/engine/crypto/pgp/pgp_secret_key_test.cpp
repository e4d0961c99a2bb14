/*
 * Unlocks OpenPGP secret-key packet bodies and compares the exported secret numbers with the
 * expected ones. The fixture cuts a clear RSA key into its public part and secret MPIs; the
 * version 4 test joins these again with encryption done by libgcrypt, so engine and oracle must
 * agree on key derivation, cipher mode and checksum. The version 3 test builds its body from a
 * freshly generated OpenSSL key. The last test damages bodies one field at a time and expects a
 * specific code for each.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <numeric>
#include <string>
#include <vector>

#include "engine/crypto/pgp/pgp_keys.h"
#include "engine/crypto/pgp/pgp_packet.h"
#include "engine/crypto/pgp/pgp_secret_key.h"
#include "tests/engine/crypto/pgp/gcrypt_oracle.h"
#include "tests/engine/crypto/pgp/gnupg_home.h"

using namespace pgp_test;

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kSecretKeySalt[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
// All 16 bytes serve AES; the CAST5 case uses the first 8, its block size.
const Bytes kIv = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87, 0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};

// Sum of the octets modulo 65536, high byte first: {0x01, 0xFF} gives 0x0100, stored as 01 00.
Bytes sum16(const Bytes& data) {
    const unsigned sum = std::accumulate(data.begin(), data.end(), 0u) & 0xFFFF;
    return {static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum)};
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The RSA key of the clear fixture, split into the parts a protected packet is built from.
class SecretKeys : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp keeps the test body from running, so tests may rely on the fields
    // being filled.
    void SetUp() override {
        ASSERT_TRUE(gcryptReady());
        ring = readFile(fixturePath("pgp_clear.sec.gpg"));
        uint8_t tag = 0;
        const uint8_t* body = nullptr;
        int32_t length = 0;
        ASSERT_EQ(pgp_next_packet(&tag, &body, &length, ring.data(), static_cast<int32_t>(ring.size()), nullptr), 0);
        ASSERT_EQ(tag, 5);
        clearBody.assign(body, body + length);
        // Six octets precede the public numbers: version, four of creation time, algorithm. RSA
        // has two public MPIs, n and e.
        const int32_t publicArea = pgp_mpi_area_length(body + 6, length - 6, 2);
        ASSERT_GT(publicArea, 0);
        publicPart.assign(body, body + 6 + publicArea);
        ASSERT_EQ(body[6 + publicArea], 0);  // stored in the clear
        const uint8_t* secret = body + 6 + publicArea + 1;
        // Seven octets are the six of the header plus the usage octet. The four MPIs are d, p, q
        // and u; the 16-bit sum behind them stays out of secretMpis.
        const int32_t secretArea = pgp_mpi_area_length(secret, length - 7 - publicArea, 4);
        ASSERT_GT(secretArea, 0);
        secretMpis.assign(secret, secret + secretArea);
    }

    // With key given, the object passes to the caller, who must release it; otherwise it is
    // released here and only the code matters.
    int unlock(const Bytes& body, const char* passphrase, cPKA** key = nullptr) {
        cPKA* object = nullptr;
        const int rc = pgp_unlock_secret_key(&object, body.data(), static_cast<int32_t>(body.size()), passphrase);
        if (key)
            *key = object;
        else
            pka_release(object);
        return rc;
    }

    // Unlocks and checks that the object holds exactly the fixture's secret numbers.
    void expectUnlocks(const Bytes& body, const char* passphrase) { expectUnlocks(body, passphrase, secretMpis); }
    // The first exportKey call asks for the size and answers 1, the second fills the buffer. A
    // failed ASSERT leaves just this helper, so the calling test goes on.
    void expectUnlocks(const Bytes& body, const char* passphrase, const Bytes& expected) {
        cPKA* key = nullptr;
        ASSERT_EQ(unlock(body, passphrase, &key), 0);
        int32_t size = 0;
        ASSERT_EQ(key->exportKey(nullptr, &size), 1);
        Bytes exported(static_cast<size_t>(size));
        ASSERT_EQ(key->exportKey(exported.data(), &size), 0);
        EXPECT_EQ(exported, expected);
        pka_release(key);
    }

    // 2048 is the coded count 0x10, (16 + 0) << 7, and 16 bytes is the AES-128 key size. Both must
    // stay in step with the specifier written into the packets.
    Bytes s2kKey(const std::string& passphrase) const {
        return gcryptS2k(3, GCRY_MD_SHA1, passphrase, kSecretKeySalt, 2048, 16);
    }

    // clearBody is publicPart, a zero usage octet, secretMpis and the sum, so publicPart.size() is
    // also the index of the usage octet.
    Bytes ring, clearBody, publicPart, secretMpis;
};

TEST_F(SecretKeys, ClearKeyLoadsWithoutPassphrase) {
    cPKA* key = nullptr;
    ASSERT_EQ(unlock(clearBody, nullptr, &key), 0);
    EXPECT_EQ(key->algorithm, 1u);
    // The top byte is widened to unsigned first, because a value of 0x80 or more shifted by 24
    // would not fit an int.
    EXPECT_EQ(key->creationTime,
              (uint32_t{clearBody[1]} << 24) | (clearBody[2] << 16) | (clearBody[3] << 8) | clearBody[4]);
    // Version 4 packets have no validity field, unlike version 3.
    EXPECT_EQ(key->validityDays, 0);
    // The private key belongs to the public key of the same packet.
    cPKA* publicKey = nullptr;
    ASSERT_EQ(pgp_load_public_key(&publicKey, clearBody.data(), static_cast<int32_t>(clearBody.size())), 0);
    uint8_t ours[20], theirs[20];
    int32_t n = 20, m = 20;
    ASSERT_EQ(pka_public_key_fingerprint(key, ours, &n), 0);
    ASSERT_EQ(pka_key_fingerprint(publicKey, theirs, &m, 0), 0);
    EXPECT_EQ(Bytes(ours, ours + 20), Bytes(theirs, theirs + 20));
    pka_release(publicKey);
    pka_release(key);
    expectUnlocks(clearBody, "ignored");

    Bytes damaged = clearBody;
    // Hits offset 39 of the secret MPIs. One flipped bit changes the sum, and for a clear key this
    // gives 50, not the 51 of protected keys.
    damaged[publicPart.size() + 40] ^= 0x01;
    EXPECT_EQ(unlock(damaged, nullptr), 50);
}

TEST_F(SecretKeys, Version4ProtectionsMatchLibgcrypt) {
    // Type 3, hash 2 (SHA-1), the salt and coded count 0x10: the same parameters that s2kKey()
    // hands to libgcrypt.
    const Bytes iterated = {3,
                            2,
                            kSecretKeySalt[0],
                            kSecretKeySalt[1],
                            kSecretKeySalt[2],
                            kSecretKeySalt[3],
                            kSecretKeySalt[4],
                            kSecretKeySalt[5],
                            kSecretKeySalt[6],
                            kSecretKeySalt[7],
                            0x10};
    const Bytes key = s2kKey("pass phrase");
    ASSERT_FALSE(key.empty());

    // Usage 255: iterated S2K, 16-bit sum of the secret MPIs.
    const Bytes sum255 = publicPart + Bytes{255, 7} + iterated + kIv +
                         gcryptCfbEncrypt(GCRY_CIPHER_AES128, key, kIv.data(), secretMpis + sum16(secretMpis));
    // Cipher 7 is AES-128. In version 4 the sum is enciphered together with the MPIs, bit counts
    // included, so a wrong key garbles all of it.
    expectUnlocks(sum255, "pass phrase");
    EXPECT_EQ(unlock(sum255, "wrong phrase"), 51);
    EXPECT_EQ(unlock(sum255, nullptr), 51);
    Bytes changed = sum255;
    // In CFB a changed ciphertext byte flips the same plaintext bit and scrambles the next block.
    // The engine reports this like a wrong passphrase, with 51.
    changed[changed.size() - 30] ^= 0x04;
    EXPECT_EQ(unlock(changed, "pass phrase"), 51);

    // Usage 254: SHA-1 of the secret MPIs.
    Bytes digest(20);
    // The digest covers the plain MPIs with their bit counts and takes the place of the sum inside
    // the ciphertext.
    gcry_md_hash_buffer(GCRY_MD_SHA1, digest.data(), secretMpis.data(), secretMpis.size());
    const Bytes sha254 = publicPart + Bytes{254, 7} + iterated + kIv +
                         gcryptCfbEncrypt(GCRY_CIPHER_AES128, key, kIv.data(), secretMpis + digest);
    expectUnlocks(sha254, "pass phrase");
    EXPECT_EQ(unlock(sha254, "wrong phrase"), 51);

    // Usage 1 to 253 names the cipher; the key is the simple MD5 S2K.
    const Bytes md5Key = gcryptS2k(0, GCRY_MD_MD5, "pass phrase", nullptr, 0, 16);
    // Here 3 is both the usage octet and the cipher id of CAST5. No specifier follows, and the IV
    // is 8 bytes long.
    const Bytes legacy = publicPart + Bytes{3} + Bytes(kIv.begin(), kIv.begin() + 8) +
                         gcryptCfbEncrypt(GCRY_CIPHER_CAST5, md5Key, kIv.data(), secretMpis + sum16(secretMpis));
    expectUnlocks(legacy, "pass phrase");
}

// An RSA key as a version 3 packet (validity 5 days, AES-128 under the simple
// MD5 S2K): bit counts in the clear, the bytes of each number enciphered with
// the stream resynchronised at their start, the clear 16-bit sum behind them.
Bytes version3Body(const Bytes& publicMpis, const Bytes& secret, const std::string& passphrase) {
    // The header is 8 octets: version, time 0x5A000001, validity 0x0005 and algorithm 1. Usage
    // octet 7 names AES-128, and the IV follows directly.
    Bytes body = Bytes{3, 0x5A, 0x00, 0x00, 0x01, 0x00, 0x05, 1} + publicMpis + Bytes{7} + kIv;
    Bytes plain;
    std::vector<size_t> starts;
    // First pass: strips the bit counts and joins the number bytes. A count of 1032 bits covers
    // (1032 + 7) / 8 = 129 bytes.
    for (size_t at = 0; at < secret.size();) {
        const size_t bytes = ((secret[at] << 8 | secret[at + 1]) + 7) / 8;
        // The first number needs no entry, as the stream starts there with the IV anyway.
        if (at) starts.push_back(plain.size());
        plain.insert(plain.end(), secret.begin() + static_cast<long>(at) + 2,
                     secret.begin() + static_cast<long>(at + 2 + bytes));
        at += 2 + bytes;
    }
    const Bytes key = gcryptS2k(0, GCRY_MD_MD5, passphrase, nullptr, 0, 16);
    const Bytes cipher = gcryptCfbEncrypt(GCRY_CIPHER_AES128, key, kIv.data(), plain, starts);
    if (cipher.empty()) return {};
    size_t taken = 0;
    // Second pass: puts each clear bit count back in front of its enciphered bytes. CFB keeps the
    // length, so the sizes from the plain MPIs also cut the ciphertext.
    for (size_t at = 0; at < secret.size();) {
        const size_t bytes = ((secret[at] << 8 | secret[at + 1]) + 7) / 8;
        body.push_back(secret[at]);
        body.push_back(secret[at + 1]);
        body.insert(body.end(), cipher.begin() + static_cast<long>(taken),
                    cipher.begin() + static_cast<long>(taken + bytes));
        taken += bytes;
        at += 2 + bytes;
    }
    // The sum is taken over the plain MPIs, not over what the packet stores.
    return body + sum16(secret);
}

// An OpenPGP MPI of an OpenSSL number.
Bytes mpiOf(const BIGNUM* number) {
    // 65537 has 17 bits and becomes 00 11 01 00 01. BN_bn2bin writes no leading zeros, which
    // matches the size reserved.
    const int bits = BN_num_bits(number);
    Bytes out = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    out.resize(2 + static_cast<size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, out.data() + 2);
    return out;
}

TEST_F(SecretKeys, Version3KeyResynchronisesAtEveryMpi) {
    // 1032 bits: no secret number fills whole cipher blocks, so every resynchronisation counts.
    EVP_PKEY* generated = EVP_RSA_gen(1032);
    ASSERT_NE(generated, nullptr);
    BIGNUM *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr;
    ASSERT_TRUE(EVP_PKEY_get_bn_param(generated, OSSL_PKEY_PARAM_RSA_N, &n) &&
                EVP_PKEY_get_bn_param(generated, OSSL_PKEY_PARAM_RSA_E, &e) &&
                EVP_PKEY_get_bn_param(generated, OSSL_PKEY_PARAM_RSA_D, &d) &&
                EVP_PKEY_get_bn_param(generated, OSSL_PKEY_PARAM_RSA_FACTOR1, &p) &&
                EVP_PKEY_get_bn_param(generated, OSSL_PKEY_PARAM_RSA_FACTOR2, &q));
    // The five numbers are copies owned by the test, so they outlive the key and are freed
    // separately below.
    EVP_PKEY_free(generated);
    // OpenPGP stores the smaller prime first and u = p^-1 mod q.
    if (BN_cmp(p, q) > 0) std::swap(p, q);
    BN_CTX* ctx = BN_CTX_new();
    // Must follow the swap, since u is the inverse of the smaller prime modulo the larger.
    BIGNUM* u = BN_mod_inverse(nullptr, p, q, ctx);
    BN_CTX_free(ctx);
    ASSERT_NE(u, nullptr);
    const Bytes publicMpis = mpiOf(n) + mpiOf(e);
    const Bytes secret = mpiOf(d) + mpiOf(p) + mpiOf(q) + mpiOf(u);
    for (BIGNUM* number : {n, e, d, p, q, u}) BN_clear_free(number);
    const Bytes body = version3Body(publicMpis, secret, "old key");
    ASSERT_FALSE(body.empty());

    expectUnlocks(body, "old key", secret);
    cPKA* object = nullptr;
    ASSERT_EQ(unlock(body, "old key", &object), 0);
    EXPECT_EQ(object->validityDays, 5);
    EXPECT_EQ(object->creationTime, 0x5A000001u);
    EXPECT_EQ(object->getKeyBytes(), 129);
    pka_release(object);
    // The bit counts are readable without the key, so only the sum can expose a wrong passphrase
    // here.
    EXPECT_EQ(unlock(body, "wrong key"), 51);
    // Without its last byte the sum is incomplete, which is an error of form (50) even with the
    // right passphrase.
    EXPECT_EQ(unlock(Bytes(body.begin(), body.end() - 1), "old key"), 50);
}

TEST_F(SecretKeys, MalformedBodies) {
    // Works on a copy, so one base body serves several cases.
    auto withByte = [](Bytes b, size_t at, uint8_t value) {
        b[at] = value;
        return b;
    };
    const size_t usage = publicPart.size();
    // Ends right after the IV. Counted from usage, the cipher id is at +1 and the S2K type at +2.
    const Bytes protectedHead = publicPart + Bytes{255, 7, 3, 2, 1, 2, 3, 4, 5, 6, 7, 8, 0x10} + kIv;
    // Codes follow how far reading gets: two octets behind the IV cannot hold four MPIs and a sum
    // (50), while eight get deciphered and then fail as a wrong passphrase would (51).
    const struct {
        const char* name;
        Bytes body;
        int rc;
    } cases[] = {
        {"five bytes", Bytes(clearBody.begin(), clearBody.begin() + 5), 38},
        {"version 5", withByte(clearBody, 0, 5), 37},
        {"algorithm 18", withByte(clearBody, 5, 18), 48},
        {"public MPIs cut", Bytes(clearBody.begin(), clearBody.begin() + 40), 50},
        {"no usage octet", publicPart, 50},
        {"S2K type 101", withByte(protectedHead + Bytes(8, 0), usage + 2, 101), 40},
        {"S2K cut", Bytes(protectedHead.begin(), protectedHead.begin() + static_cast<long>(usage) + 6), 50},
        {"unknown cipher", withByte(protectedHead + Bytes(8, 0), usage + 1, 99), 48},
        {"IV cut", Bytes(protectedHead.begin(), protectedHead.end() - 4), 50},
        {"two secret bytes", protectedHead + Bytes(2, 0), 50},
        {"secret data too short", protectedHead + Bytes(8, 0), 51},
    };
    for (const auto& c : cases) EXPECT_EQ(unlock(c.body, "pw"), c.rc) << c.name;
}

}  // namespace
