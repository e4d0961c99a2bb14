/*
 * Checks the ways into a container besides a plain password: secret shares, RSA certificates with
 * their private keys, and OpenPGP keys. The shares are built here with OpenSSL and the OpenPGP
 * keys with GnuPG, so the engine is tested against formats it did not write itself. Made supplies
 * a container with its opened data block; that block must be assigned to the header before a
 * public key user can be added, and later openings are compared with it.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pkcs12.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <cstdio>
#include <cstdlib>

#include "engine/container/channels/mem_channel.h"
#include "engine/container/engine_status.h"
#include "engine/crypto/container/cipher_base.h"
#include "tests/engine/container/header/header_fixture.h"
#include "tests/engine/container/rsa_user.h"
#include "tests/engine/crypto/pgp/gnupg_home.h"

using namespace header_test;
using namespace qkghost;

namespace {

// A container made with "X", and the data block that "X" opens.
struct Made {
    TempFile file{kContainerBytes};
    // Members are built in this order and destroyed in reverse, so the file exists before its
    // channel is opened and outlives both channel and header.
    std::unique_ptr<cFileChannel> channel = file.channel();
    std::unique_ptr<QKGHOST_Header> header;
    Bytes block;

    explicit Made(const HeaderShape& shape = kFast) {
        TVPasswordRecord x = password("X");
        int result = -1;
        header = createInFile(file, channel.get(), shape, &x, &result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(verify(header.get(), password("X"), &block), 0);
    }
};

// Writes each character as two bytes, high byte first, and ends with two zero bytes, the form the
// PKCS #12 derivation takes: "ab" becomes 00 61 00 62 00 00. The high byte is fixed at 0, which
// suits ASCII text.
Bytes bmpPassword(const char* text) {
    Bytes bytes;
    for (const char* c = text; *c; ++c) bytes.insert(bytes.end(), {0, uint8_t(*c)});
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// A Shamir slot content of three shares of the block, threshold two, made
// with OpenSSL's numbers, its PKCS #12 derivation and SHA-256.
Bytes shamirContent(const Bytes& block, const char* text) {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *p = BN_new(), *s = BN_bin2bn(block.data(), int(block.size()), nullptr), *a = BN_new(), *y = BN_new();
    // 728 bits fill exactly 91 bytes. A block of up to 90 bytes is therefore smaller than the
    // prime, as the secret must be to survive arithmetic modulo it.
    EXPECT_EQ(BN_generate_prime_ex(p, 728, 0, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(BN_rand_range(a, p), 1);
    uint8_t prime[91];
    BN_bn2binpad(p, prime, 91);
    // The 768 bytes span three slots of 256: 90 bytes of prime, three shares of 144 bytes up to
    // offset 522, then filler. The first of the 91 prime bytes is left out here and travels in
    // byte 3 of each share.
    Bytes content(3 * 256, 0x3C);
    std::memcpy(content.data(), prime + 1, 90);
    Bytes pass = bmpPassword(text);
    uint8_t key[64];
    // The salt is bytes 82 to 89, the end of the stored prime, so the prime has to be copied in
    // before the key is derived.
    EXPECT_EQ(PKCS12_key_gen_uni(pass.data(), int(pass.size()), content.data() + 82, 8, 1, 1, 64, key, EVP_sha256()),
              1);
    CipherCrtLib library;
    EXPECT_EQ(library.init(kAes, kXts), 0);
    for (int i = 0; i < 3; ++i) {
        uint8_t entry[144] = {};
        BIGNUM* x = BN_new();
        BN_set_word(x, static_cast<BN_ULONG>(i + 1));
        // A share is the secret plus a times x, modulo p. With x = 1 and x = 2, twice the first
        // share minus the second gives the secret back, while one share alone does not determine
        // it.
        BN_mod_mul(y, a, x, p, ctx);
        BN_mod_add(y, y, s, p, ctx);
        entry[1] = 2;
        entry[2] = 3;
        entry[3] = prime[0];
        entry[4] = uint8_t(i + 1);
        BN_bn2binpad(y, entry + 5, 91);
        entry[96] = 128;
        // The digest covers the 90 prime bytes and the first 112 bytes of the share, 202 in all.
        // It is taken before encryption and encrypted with the share, so a wrong key or a changed
        // byte shows up as a mismatch.
        Bytes covered(content.begin(), content.begin() + 90);
        covered.insert(covered.end(), entry, entry + 112);
        SHA256(covered.data(), covered.size(), entry + 112);
        library.cryptSectors(uint64_t(i), 1, key, 64, nullptr, entry, 144);
        std::memcpy(content.data() + 90 + 144 * i, entry, 144);
        BN_free(x);
    }
    BN_free(p);
    BN_free(s);
    BN_free(a);
    BN_free(y);
    BN_CTX_free(ctx);
    return content;
}

std::string upperHex(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : bytes) text += {digits[b >> 4], digits[b & 15]};
    return text;
}

}  // namespace

TEST(TvcHeaderKinds, TwoOfThreeSharesOpenAnEmptyStretch) {
    Made made;
    const Bytes content = shamirContent(made.block, "shares");
    // Slot 2 starts at 2048, and the 768 bytes end at 2816, where slot 5 begins. No table entry
    // points to them, so the opening has to try slots marked empty.
    made.file.write(content, 1536 + 2 * 256);  // slots 2-4, left unmarked
    auto header = reopen(made.channel.get());
    Bytes opened;
    ASSERT_EQ(verify(header.get(), password("shares"), &opened), 0);
    EXPECT_EQ(opened, made.block);
    EXPECT_EQ(verify(header.get(), password("Shares")), TV_WRONG_PASSWORD);

    // Two damaged shares leave one verified share below the threshold.
    Bytes damaged = content;
    // Offsets 244 and 388 lie 10 bytes into the second and third share; one flipped bit is enough
    // to fail a share's digest.
    damaged[90 + 144 + 10] ^= 1;
    damaged[90 + 288 + 10] ^= 1;
    made.file.write(damaged, 1536 + 2 * 256);
    EXPECT_EQ(verify(reopen(made.channel.get()).get(), password("shares")), TV_WRONG_PASSWORD);
    // One damaged share leaves two.
    damaged[90 + 288 + 10] ^= 1;
    // Flipping the same bit again has restored the third share, so the first and third can rebuild
    // the block.
    made.file.write(damaged, 1536 + 2 * 256);
    EXPECT_EQ(verify(reopen(made.channel.get()).get(), password("shares")), 0);
}

TEST(TvcHeaderKinds, RsaUserIsAddedOpensWithItsPrivateKeyAndIsRemoved) {
    Made made;
    RsaUser user;
    QKGHOST_Header& header = *made.header;
    // The header has no opened data block yet that it could encrypt for the new user, so it
    // refuses.
    EXPECT_EQ(header.addPublicKeyUser(user.certificate.data(), user.certificate.size(), true), TV_INVALID);
    header.dataBlock.assign(made.block.data(), int32_t(made.block.size()));
    ASSERT_EQ(header.addPublicKeyUser(user.certificate.data(), user.certificate.size(), true), 0);
    EXPECT_EQ(header.addPublicKeyUser(user.certificate.data(), user.certificate.size(), true), TV_PK_USER_PRESENT);
    // With the last argument false, a user already present is no error. The single removal below
    // still clears it, so no second entry is left behind.
    ASSERT_EQ(header.addPublicKeyUser(user.certificate.data(), user.certificate.size(), false), 0);

    uint64_t size = 4096;
    std::string text(size, '\0');
    TVKeySlotDetails details;
    ASSERT_EQ(header.describeKeySlots(text.data(), &size, &details), 0);
    EXPECT_NE(text.find("2) Public key encryption\tLength 156 ( slots 1 )\t" + upperHex(user.fingerprint)),
              std::string::npos)
        << text;
    ASSERT_EQ(details.der.size(), 32u);
    EXPECT_EQ(Bytes(details.der.begin() + 2, details.der.begin() + 22), user.fingerprint);

    // The user operations wrote the header; a reopened container opens with the private key.
    auto reopened = reopen(made.channel.get());
    cMemChannel keySource(user.privateKey.data(), user.privateKey.size());
    // The record holds plain pointers to this array and its channel, so both must stay alive
    // through each verify call that uses them.
    iChannel* sources[] = {&keySource};
    TVPasswordRecord withKey = password("pk");
    withKey.privateKeys = sources;
    withKey.privateKeyCount = 1;
    Bytes opened;
    ASSERT_EQ(verify(reopened.get(), withKey, &opened), 0);
    EXPECT_EQ(opened, made.block);
    EXPECT_EQ(verify(reopened.get(), password("pk")), TV_WRONG_PASSWORD);

    // The same key from an OpenSSL-made PKCS #12 file, opened with the password text.
    cMemChannel pfxSource(user.pkcs12.data(), user.pkcs12.size());
    iChannel* pfxSources[] = {&pfxSource};
    TVPasswordRecord withPfx = password("pk");
    withPfx.privateKeys = pfxSources;
    withPfx.privateKeyCount = 1;
    ASSERT_EQ(verify(reopened.get(), withPfx, &opened), 0);
    EXPECT_EQ(opened, made.block);
    // Here the password text unlocks the PKCS #12 file, so one letter in the wrong case keeps the
    // key out of reach.
    TVPasswordRecord wrongPfx = password("pK");
    wrongPfx.privateKeys = pfxSources;
    wrongPfx.privateKeyCount = 1;
    EXPECT_EQ(verify(reopened.get(), wrongPfx), TV_WRONG_PASSWORD);

    ASSERT_EQ(header.removePublicKeyUser(user.fingerprint.data(), 20), 0);
    EXPECT_EQ(header.removePublicKeyUser(user.fingerprint.data(), 20), TV_PK_USER_NOT_FOUND);
    // Reopening shows that the removal reached the file and not just the header in memory.
    EXPECT_EQ(verify(reopen(made.channel.get()).get(), withKey), TV_WRONG_PASSWORD);
}

TEST(TvcHeaderKinds, NewHeaderStoresPasswordAndPublicKeyTogether) {
    RsaUser user;
    TempFile file(kContainerBytes);
    auto channel = file.channel();
    cMemChannel certificate(user.certificate.data(), user.certificate.size());
    iChannel* certificates[] = {&certificate};
    TVPasswordRecord record = password("X");
    // Creation takes the password and the certificate from one record and makes a slot for each,
    // hence the count of two below.
    record.certificates = certificates;
    record.certificateCount = 1;
    int result = -1;
    auto made = createInFile(file, channel.get(), kFast, &record, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(made->countKeySlots(), 2);
    cMemChannel keySource(user.privateKey.data(), user.privateKey.size());
    iChannel* sources[] = {&keySource};
    // This text matches no password slot, so only the private key can have opened the container.
    TVPasswordRecord withKey = password("not X");
    withKey.privateKeys = sources;
    withKey.privateKeyCount = 1;
    Bytes byKey, byPassword;
    auto header = reopen(channel.get());
    ASSERT_EQ(verify(header.get(), withKey, &byKey), 0);
    ASSERT_EQ(verify(header.get(), password("X"), &byPassword), 0);
    EXPECT_EQ(byKey, byPassword);
}

TEST(TvcHeaderKinds, FailedHeaderWriteIsReported) {
    Made made;
    RsaUser user;
    auto readOnly = made.file.channel(true);
    std::unique_ptr<ITVHeader> header(readDBFromKeyBlockBackup(readOnly.get(), nullptr));
    auto& current = static_cast<QKGHOST_Header&>(*header);
    // The block is set so that the call gets past the TV_INVALID check and fails where intended,
    // at the write to the read-only channel.
    current.dataBlock.assign(made.block.data(), int32_t(made.block.size()));
    EXPECT_EQ(current.addPublicKeyUser(user.certificate.data(), user.certificate.size(), true), TV_CHANNEL_ERROR);
}

namespace {

// A fresh GnuPG RSA key under the passphrase "pk": its exported public and
// secret keys, empty when gpg cannot make one.
struct GnupgKey {
    Bytes publicKey;
    Bytes secretKey;

    // Each step runs only if the one before it succeeded, and the members are filled at the end,
    // so an early return leaves both empty for the test to notice.
    GnupgKey() {
        pgp_test::GnupgHome home;
        if (!home.ok() || !pgp_test::gpgAvailable()) return;
        // A small protection count keeps the unlocking quick.
        if (FILE* conf = std::fopen(home.file("gpg-agent.conf").c_str(), "w")) {
            std::fputs("s2k-count 65536\n", conf);
            std::fclose(conf);
        }
        int status = -1;
        home.gpg("--passphrase pk --quick-gen-key 'user <u@example.org>' rsa1024 cert,encr never", &status);
        if (status != 0) return;
        home.gpg("--output '" + home.file("public.pgp") + "' --export", &status);
        if (status != 0) return;
        home.gpg("--passphrase pk --output '" + home.file("secret.pgp") + "' --export-secret-keys", &status);
        if (status != 0) return;
        publicKey = pgp_test::readFile(home.file("public.pgp"));
        secretKey = pgp_test::readFile(home.file("secret.pgp"));
    }
};

// SHA-1 of the SubjectPublicKeyInfo of the RSA key in the first packet (a
// version-4 public-key packet with an old-format one- or two-byte length).
Bytes spkiFingerprint(const Bytes& pgp) {
    // Tag 0x98 is followed by one length byte and 0x99 by two, so the body starts at offset 2 or
    // 3. Other tags give an empty result.
    if (pgp.size() < 12 || (pgp[0] != 0x98 && pgp[0] != 0x99)) return {};
    const size_t body = pgp[0] == 0x98 ? 2 : 3;
    // The body holds the version, four bytes of creation time and the algorithm, where 1 is RSA;
    // the key numbers follow at body + 6.
    if (pgp[body] != 4 || pgp[body + 5] != 1) return {};
    size_t at = body + 6;
    auto mpi = [&](Bytes* out) {
        // Each number starts with its length in bits, rounded up to bytes here: 1024 bits take 128
        // bytes, and the 17 bits of 65537 take 3.
        const size_t bytes = ((size_t(pgp[at]) << 8 | pgp[at + 1]) + 7) / 8;
        out->assign(pgp.begin() + long(at + 2), pgp.begin() + long(at + 2 + bytes));
        at += 2 + bytes;
    };
    Bytes n, e;
    // The order matters, as each call moves the position past the number it read: modulus first,
    // then exponent.
    mpi(&n);
    mpi(&e);
    BIGNUM* bn = BN_bin2bn(n.data(), int(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(e.data(), int(e.size()), nullptr);
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(build, "n", bn);
    OSSL_PARAM_BLD_push_BN(build, "e", be);
    // The builder refers to bn and be until this call, so they may be freed only afterwards.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    Bytes fingerprint;
    if (EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1) {
        unsigned char* der = nullptr;
        const int length = i2d_PUBKEY(key, &der);
        // Filled only when the key was built, so a failure returns an empty result and the size
        // check in the test catches it.
        fingerprint.resize(20);
        SHA1(der, size_t(length), fingerprint.data());
        OPENSSL_free(der);
    }
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(bn);
    BN_free(be);
    return fingerprint;
}

}  // namespace

TEST(TvcHeaderKinds, OpenPgpKeyBecomesAUserAndOpensWithItsSecretKey) {
    const GnupgKey key;
    if (key.publicKey.empty() || key.secretKey.empty()) GTEST_SKIP() << "gpg could not make a key";
    const Bytes fingerprint = spkiFingerprint(key.publicKey);
    ASSERT_EQ(fingerprint.size(), 20u);
    Made made;
    made.header->dataBlock.assign(made.block.data(), int32_t(made.block.size()));
    // The call that takes a certificate also takes an exported OpenPGP public key.
    ASSERT_EQ(made.header->addPublicKeyUser(key.publicKey.data(), key.publicKey.size(), true), 0);

    cMemChannel secret(key.secretKey.data(), key.secretKey.size());
    iChannel* sources[] = {&secret};
    TVPasswordRecord withKey = password("pk");
    withKey.privateKeys = sources;
    withKey.privateKeyCount = 1;
    Bytes opened;
    auto reopened = reopen(made.channel.get());
    ASSERT_EQ(verify(reopened.get(), withKey, &opened), 0);
    EXPECT_EQ(opened, made.block);
    // The passphrase protects the secret key, so a wrong one leaves it locked and the container
    // closed.
    TVPasswordRecord wrong = password("pK");
    wrong.privateKeys = sources;
    wrong.privateKeyCount = 1;
    EXPECT_EQ(verify(reopened.get(), wrong), TV_WRONG_PASSWORD);

    // Succeeds only if the engine knows the OpenPGP user by the same SHA-1 that the test worked
    // out on its own.
    EXPECT_EQ(made.header->removePublicKeyUser(fingerprint.data(), 20), 0);
}
