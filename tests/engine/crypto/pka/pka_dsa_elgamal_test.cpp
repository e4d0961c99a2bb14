/*
 * Checks the engine's DSA and ElGamal keys against OpenSSL, then the key factories and the RSA
 * records built from MPIs or PKCS #8. Dsa1024 loads one fixture pair, and ElgamalGroup borrows its
 * numbers, so ElGamal needs no fixture of its own. The nonce tests install a recording random
 * source, sign or encrypt, and then use OpenSSL arithmetic to tie the result to the last draw.
 * Bare numbers compared with return values are result codes: 0 is success, 1 a buffer that is too
 * small, with the needed size written back, and 32 a signature that does not match.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <cstring>

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/pka/der_out.h"
#include "engine/crypto/pka/random_pool.h"
#include "tests/engine/crypto/bignum/bignum_oracle.h"
#include "tests/engine/crypto/pka/pka_test_support.h"
#include "tests/support/scoped_random_source.h"

using namespace pka_test;

namespace {

// Parses both INTEGERs and writes them again without padding zeros, so a 21-byte INTEGER whose
// value fits in 20 bytes shrinks, unless its top bit is set and one zero must stay to keep it
// positive. The sizes are added up first because the writer fills a buffer of exactly that length.
Bytes minimalDer(const Bytes& fixedWidth) {
    bignum r, s;
    bignum_init(&r);
    bignum_init(&s);
    // Offset 2 skips the SEQUENCE tag and a one-byte length, which is enough while the content
    // stays below 128 bytes. The reads advance position, so r has to be taken before s.
    size_t position = 2;
    EXPECT_TRUE(bignum_from_der_integer(&r, fixedWidth.data(), fixedWidth.size(), &position));
    EXPECT_TRUE(bignum_from_der_integer(&s, fixedWidth.data(), fixedWidth.size(), &position));
    const size_t content = der_out::integer(&r) + der_out::integer(&s);
    Bytes out(der_out::element(content));
    der_out w{out.data(), out.size()};
    w.tag(0x30, content);
    w.number(&r);
    w.number(&s);
    bignum_free(&r);
    bignum_free(&s);
    return out;
}

// Holds both halves of one DSA key, loaded from separate files so that a signature made by one is
// checked by a key that never saw x.
class Dsa1024 : public ::testing::Test {
protected:
    void SetUp() override {
        pk8 = readFixture("dsa1024.pk8.der");
        spki = readFixture("dsa1024.spki.der");
        privateKey = loadPrivate(pk8);
        publicKey = loadPublic(spki);
        // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
        // both keys without checking them again.
        ASSERT_TRUE(privateKey);
        ASSERT_TRUE(publicKey);
    }
    // Gives the tests direct access to p, q, g, x and y. The cast is valid only because the
    // fixture holds a DSA key.
    const dsa_key* record() const { return static_cast<const dsa_key*>(privateKey->key); }

    Bytes pk8, spki;
    PkaPtr privateKey, publicKey;
};

TEST_F(Dsa1024, OpenSslSignatureVerifies) {
    EvpKey ossl = opensslPrivate(pk8);
    ASSERT_TRUE(ossl);
    const Bytes digest = sha1Of("a message signed by OpenSSL");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ossl.get(), nullptr);
    Bytes sig(64);
    // Goes in as the capacity and comes back as the real length, which varies because OpenSSL
    // writes r and s in minimal form.
    size_t sigLen = sig.size();
    ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()), 1);
    ASSERT_EQ(EVP_PKEY_sign(ctx, sig.data(), &sigLen, digest.data(), digest.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    EXPECT_EQ(publicKey->verifyEncoded(sig.data(), static_cast<int32_t>(sigLen), digest.data(), 20), 0);
    Bytes wrong = digest;
    // One flipped bit is enough: it changes the number that was signed by 2^159, which no odd
    // prime q divides.
    wrong[0] ^= 0x80;
    EXPECT_EQ(publicKey->verifyEncoded(sig.data(), static_cast<int32_t>(sigLen), wrong.data(), 20), 32);
}

TEST_F(Dsa1024, OwnSignaturesVerifyWithOpenSslAndItself) {
    EvpKey ossl = opensslPublic(spki);
    ASSERT_TRUE(ossl);
    const Bytes digest = sha1Of("our message");
    int32_t len = 0;
    // With no buffer the call answers 1 and reports the size. That size is fixed: 2 header bytes
    // plus two INTEGERs of 2 + 21 bytes make 48.
    ASSERT_EQ(privateKey->signEncoded(nullptr, &len, digest.data(), 20), 1);
    EXPECT_EQ(len, 48);
    // The nonce is drawn anew for each signature, so r and s differ from round to round while the
    // length has to stay the same.
    for (int round = 0; round < 4; ++round) {
        Bytes sig(48);
        len = 48;
        ASSERT_EQ(privateKey->signEncoded(sig.data(), &len, digest.data(), 20), 0);
        ASSERT_EQ(len, 48);
        // The SEQUENCE length is 2 * 23 = 46, whatever the values of r and s.
        EXPECT_EQ(sig[1], 46);
        EXPECT_EQ(publicKey->verifyEncoded(sig.data(), len, digest.data(), 20), 0);
        // The INTEGERs keep the width of q; OpenSSL reads only minimal ones.
        const Bytes minimal = minimalDer(sig);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ossl.get(), nullptr);
        ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()), 1);
        EXPECT_EQ(EVP_PKEY_verify(ctx, minimal.data(), minimal.size(), digest.data(), digest.size()), 1);
        EVP_PKEY_CTX_free(ctx);
    }

    // An MPI is a two-byte bit count followed by the number, so this leaves room for two numbers
    // as wide as p. The signature needs less, and len comes back as the length to pass to verify.
    Bytes mpis(2 * 128 + 4);
    len = static_cast<int32_t>(mpis.size());
    ASSERT_EQ(privateKey->sign(mpis.data(), &len, digest.data(), 20), 0);
    EXPECT_EQ(publicKey->verify(mpis.data(), len, digest.data(), 20), 0);
    // Bytes 0 and 1 are the bit count of the first MPI, so byte 5 lies inside r. The MPIs still
    // parse and the failure is a mismatch, 32, not a format error.
    mpis[5] ^= 1;
    EXPECT_EQ(publicKey->verify(mpis.data(), len, digest.data(), 20), 32);
    EXPECT_EQ(publicKey->getBlockBytes(), 20);
}

TEST_F(Dsa1024, ExportsAndFingerprint) {
    EXPECT_EQ(exportWith(privateKey.get(), &cPKA::exportKeyDer), pk8);
    EXPECT_EQ(exportWith(publicKey.get(), &cPKA::exportKeyDer), spki);

    uint8_t digest[20] = {};
    // Four bytes too few for SHA-1: the call has to refuse and put 20 into digestLen, which the
    // next call then uses as its capacity.
    int32_t digestLen = 16;
    EXPECT_EQ(pka_key_fingerprint(publicKey.get(), digest, &digestLen, 0), 1);
    EXPECT_EQ(digestLen, 20);
    ASSERT_EQ(pka_key_fingerprint(publicKey.get(), digest, &digestLen, 0), 0);
    EXPECT_EQ(Bytes(digest, digest + 20), [&] {
        Bytes expected(20);
        SHA1(spki.data(), spki.size(), expected.data());
        return expected;
    }());
    // A private key is fingerprinted through its public half, so both routes must give the SHA-1
    // of the same SubjectPublicKeyInfo.
    uint8_t viaPrivate[20] = {};
    digestLen = 20;
    ASSERT_EQ(pka_public_key_fingerprint(privateKey.get(), viaPrivate, &digestLen), 0);
    EXPECT_EQ(Bytes(viaPrivate, viaPrivate + 20), Bytes(digest, digest + 20));
    digestLen = 64;
    // The last argument selects the hash. 0 gave SHA-1 above, and 77 names no hash, which answers
    // 22.
    EXPECT_EQ(pka_key_fingerprint(publicKey.get(), digest, &digestLen, 77), 22);
}

TEST_F(Dsa1024, InheritedParametersAreRefused) {
    KeyInfoParts parts;
    ASSERT_TRUE(splitKeyInfo(spki, false, &parts));
    // A DER NULL stands where the sequence of p, q and g belongs. The key bits themselves are
    // good, so the refusal can only come from the parameters, and out has to stay null.
    const uint8_t null[] = {0x05, 0x00};
    asn1_element params;
    ASSERT_EQ(asn1_parse_element(&params, null, 2, nullptr, nullptr, -1), 0);
    dsa_key* out = nullptr;
    EXPECT_EQ(dsa_public_from_der(&out, &params, parts.key, static_cast<size_t>(parts.keyLength)), 16);
    EXPECT_EQ(out, nullptr);
}

// ElGamal over the DSA fixture's group, with and without q in the X9.42 parameters.
class ElgamalGroup : public Dsa1024 {
protected:
    // Writes p, g and then the optional q, the X9.42 order; DSA parameters put q in the middle.
    // The content size must count q under the same condition as the write below, or the SEQUENCE
    // length would be wrong.
    Bytes x942Params(bool withQ) const {
        const size_t content = der_out::integer(&record()->p) + der_out::integer(&record()->g) +
                               (withQ ? der_out::integer(&record()->q) : 0);
        Bytes out(der_out::element(content));
        der_out w{out.data(), out.size()};
        w.tag(0x30, content);
        w.number(&record()->p);
        w.number(&record()->g);
        if (withQ) w.number(&record()->q);
        return out;
    }
    Bytes integerOf(const bignum* n) const {
        Bytes out(der_out::integer(n));
        der_out w{out.data(), out.size()};
        w.number(n);
        return out;
    }
    // Builds an ElGamal key, algorithm 20, from x or y of the DSA record. The checks are EXPECT
    // because ASSERT cannot be used in a function that returns a value, so callers test the
    // pointer themselves.
    PkaPtr make(bool isPrivate, bool withQ) {
        paramsBytes = x942Params(withQ);
        asn1_element params;
        EXPECT_EQ(asn1_parse_element(&params, paramsBytes.data(), paramsBytes.size(), nullptr, nullptr, -1), 0);
        keyBytes = integerOf(isPrivate ? &record()->x : &record()->y);
        cPKA* key = nullptr;
        const int rc = isPrivate ? pka_create_private(&key, 20, &params, keyBytes.data(), int32_t(keyBytes.size()))
                                 : pka_create_public(&key, 20, &params, keyBytes.data(), int32_t(keyBytes.size()));
        EXPECT_EQ(rc, 0);
        return PkaPtr(key);
    }
    // Backing bytes for the parsed parameters and the key number. The next call to make overwrites
    // both, so a key built earlier must not rely on them.
    Bytes paramsBytes, keyBytes;
};

TEST_F(ElgamalGroup, EncryptDecryptSignVerify) {
    PkaPtr priv = make(true, true);
    PkaPtr pub = make(false, true);
    ASSERT_TRUE(priv && pub);
    const int32_t pk = pub->getKeyBytes();
    ASSERT_EQ(pk, 128);
    // One byte shorter than p, so the block read as a number is always below p, as ElGamal
    // requires.
    Bytes block(pk - 1, 0x5A);
    Bytes cipher(2 * pk + 4);
    int32_t len = static_cast<int32_t>(cipher.size());
    ASSERT_EQ(pub->encrypt(cipher.data(), &len, block.data(), pk - 1), 0);

    // The buffer is ten bytes larger than p on purpose. Decryption fills all of it and aligns the
    // number to the right: 138 - 127 = 11 leading zeros, then the block. The 0xEE filling proves
    // that the zeros were really written.
    Bytes plain(pk + 10, 0xEE);
    int32_t plainLen = pk + 10;
    ASSERT_EQ(priv->decrypt(plain.data(), &plainLen, cipher.data(), len), 0);
    EXPECT_EQ(plainLen, pk + 10);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 11), Bytes(11, 0));
    EXPECT_EQ(Bytes(plain.begin() + 11, plain.end()), block);

    const Bytes digest = sha1Of("elgamal");
    Bytes sig(2 * pk + 4);
    len = static_cast<int32_t>(sig.size());
    ASSERT_EQ(priv->sign(sig.data(), &len, digest.data(), 20), 0);
    EXPECT_EQ(pub->verify(sig.data(), len, digest.data(), 20), 0);
    Bytes other = sha1Of("other");
    EXPECT_EQ(pub->verify(sig.data(), len, other.data(), 20), 32);

    int32_t sizeOnly = 0;
    EXPECT_EQ(pub->encryptEncoded(nullptr, &sizeOnly, block.data(), pk - 1), 1);
    Bytes encoded(static_cast<size_t>(sizeOnly));
    ASSERT_EQ(pub->encryptEncoded(encoded.data(), &sizeOnly, block.data(), pk - 1), 0);
    // ElGamal yields two numbers, so the encoded form is a SEQUENCE and not the single OCTET
    // STRING that RSA gives.
    EXPECT_EQ(encoded[0], 0x30);

    // Wrong kinds: a private record where a public one is needed and the reverse.
    EXPECT_EQ(priv->encrypt(cipher.data(), &len, block.data(), pk - 1), 30);
    EXPECT_EQ(pub->decrypt(plain.data(), &plainLen, cipher.data(), len), 30);
}

TEST_F(ElgamalGroup, KeysWithAndWithoutQLoadAndExport) {
    PkaPtr withoutQ = make(false, false);
    PkaPtr withQ = make(false, true);
    ASSERT_TRUE(withoutQ && withQ);
    const Bytes der = exportWith(withoutQ.get(), &cPKA::exportKeyDer);
    // A missing q is exported as INTEGER 0. The final 0x03 is the tag of the BIT STRING that
    // follows, which pins the zero to the end of the parameters.
    const Bytes zeroQ = {0x02, 0x01, 0x00, 0x03};
    EXPECT_NE(std::search(der.begin(), der.end(), zeroQ.begin(), zeroQ.end()), der.end());
    EXPECT_NE(exportWith(withQ.get(), &cPKA::exportKeyDer), der);
    PkaPtr priv = make(true, true);
    cPKA* derived = nullptr;
    ASSERT_EQ(pka_derive_public(&derived, priv.get()), 0);
    PkaPtr derivedPub(derived);
    EXPECT_EQ(exportWith(derivedPub.get(), &cPKA::exportKeyDer), exportWith(withQ.get(), &cPKA::exportKeyDer));
    EXPECT_EQ(derivedPub->algorithm, 20u);
}

// A random source that keeps every byte it hands out.
class RecordingSource {
public:
    // Installs a callback that forwards to a generator with a fixed seed, so runs repeat, and
    // copies what it produced. The callback holds this, so the object must stay where it was
    // built.
    RecordingSource()
        : scoped_([this, next = tessarine::deterministicRandomSource(7)](void* out, size_t n) {
              next(out, n);
              auto* bytes = static_cast<uint8_t*>(out);
              handed.insert(handed.end(), bytes, bytes + n);
              draws.push_back(n);
              return true;
          }) {}
    // All draws joined together in order, so the latest one is found by counting back from the
    // end.
    Bytes handed;
    std::vector<size_t> draws;

private:
    // Declared last so that the vectors above exist before the callback can run and are destroyed
    // after it is gone.
    tessarine::ScopedRandomSource scoped_;
};

using bignum_test::Bn;

Bn bnOf(const uint8_t* bytes, size_t n) { return Bn(BN_bin2bn(bytes, static_cast<int>(n), nullptr)); }

// Goes through a big-endian buffer of 512 bytes, enough for 4096 bits. Leading zeros do not change
// the value, so no length has to be worked out.
Bn bnOf(const bignum* n) {
    Bytes bytes(512);
    bignum_to_bytes(bytes.data(), bytes.size(), n);
    return bnOf(bytes.data(), bytes.size());
}

TEST_F(Dsa1024, NonceComesFromTheRandomSourceAtTheWidthOfQ) {
    random_pool_load(nullptr, 0);  // the pool plays no part in signing
    RecordingSource source;
    const Bytes digest = sha1Of("nonce");
    Bytes sig(48);
    int32_t len = 48;
    ASSERT_EQ(privateKey->signEncoded(sig.data(), &len, digest.data(), 20), 0);
    // Without this an empty list would pass the loop below, and stepping back 20 bytes from the
    // end would leave the buffer.
    ASSERT_FALSE(source.draws.empty());
    for (size_t n : source.draws) EXPECT_EQ(n, 20u);
    // k = (H + x·r) / s mod q must be the drawn number.
    BN_CTX* ctx = BN_CTX_new();
    const Bn q = bnOf(&record()->q), x = bnOf(&record()->x);
    // In the fixed-width form r starts at 4, after the SEQUENCE and INTEGER headers, and s at 4 +
    // 21 + 2 = 27. Both are 21 bytes including the leading zero.
    const Bn r = bnOf(sig.data() + 4, 21), s = bnOf(sig.data() + 27, 21), h = bnOf(digest.data(), 20);
    Bn k(BN_new()), t(BN_new());
    ASSERT_TRUE(BN_mod_mul(t.get(), x.get(), r.get(), q.get(), ctx));
    ASSERT_TRUE(BN_mod_add(t.get(), t.get(), h.get(), q.get(), ctx));
    ASSERT_TRUE(BN_mod_inverse(k.get(), s.get(), q.get(), ctx));
    ASSERT_TRUE(BN_mod_mul(k.get(), k.get(), t.get(), q.get(), ctx));
    // Draws that were turned down come earlier, so the nonce in use is the last 20 bytes.
    EXPECT_EQ(BN_cmp(k.get(), bnOf(source.handed.data() + source.handed.size() - 20, 20).get()), 0);
    BN_CTX_free(ctx);
}

TEST_F(ElgamalGroup, NonceComesFromTheRandomSourceAtTheWidthOfP) {
    PkaPtr pub = make(false, true);
    ASSERT_TRUE(pub);
    random_pool_load(nullptr, 0);
    RecordingSource source;
    const int32_t pk = pub->getKeyBytes();
    const Bytes block(pk - 1, 0x21);
    Bytes cipher(2 * pk + 4);
    int32_t len = static_cast<int32_t>(cipher.size());
    ASSERT_EQ(pub->encrypt(cipher.data(), &len, block.data(), pk - 1), 0);
    ASSERT_FALSE(source.draws.empty());
    for (size_t n : source.draws) EXPECT_EQ(n, static_cast<size_t>(pk));
    // a = g^k mod p for the last number drawn.
    BN_CTX* ctx = BN_CTX_new();
    const Bn p = bnOf(&record()->p), g = bnOf(&record()->g);
    const Bn k = bnOf(source.handed.data() + source.handed.size() - static_cast<size_t>(pk), static_cast<size_t>(pk));
    Bn a(BN_new());
    ASSERT_TRUE(BN_mod_exp(a.get(), g.get(), k.get(), p.get(), ctx));
    // The bit count is rounded up to bytes: 1024 gives 1031 / 8 = 128, while 1016 gives 127, when
    // the top byte of a is zero.
    const size_t aBytes = (static_cast<size_t>(cipher[0] << 8 | cipher[1]) + 7) / 8;
    EXPECT_EQ(BN_cmp(a.get(), bnOf(cipher.data() + 2, aBytes).get()), 0);
    BN_CTX_free(ctx);

    // A source that only yields even numbers never gives a nonce prime to p - 1: an error, not a hang.
    tessarine::ScopedRandomSource even([](void* out, size_t n) {
        std::memset(out, 0x02, n);
        return true;
    });
    // The earlier encrypt replaced len with the length it wrote, so the full capacity has to be
    // restored before the buffer is used again.
    len = static_cast<int32_t>(cipher.size());
    EXPECT_EQ(pub->encrypt(cipher.data(), &len, block.data(), pk - 1), 35);
}

TEST(PkaFactory, AlgorithmIdsAndUnreadableMpis) {
    PkaPtr priv = loadPrivate(readFixture("rsa2048.pk8.der"));
    ASSERT_TRUE(priv);
    const auto* record = static_cast<const rsa_private_key*>(priv->key);
    const Bytes publicMpis = concat({pka_test::mpiOf(&record->n), pka_test::mpiOf(&record->e)});
    // In OpenPGP 1 is general RSA, 2 is for encryption only and 3 for signing only. All take the
    // same MPIs, and the key must keep the id it was given.
    for (uint32_t id : {1u, 2u, 3u}) {
        cPKA* key = nullptr;
        ASSERT_EQ(pka_create_public_from_mpis(&key, id, publicMpis.data(), int32_t(publicMpis.size())), 0);
        EXPECT_EQ(key->algorithm, id);
        pka_release(key);
    }
    // Starts as a non-null dummy, so the check below proves that a failing factory stores null and
    // does not just leave the variable alone.
    cPKA* key = reinterpret_cast<cPKA*>(1);
    EXPECT_EQ(pka_create_public_from_mpis(&key, 18, publicMpis.data(), int32_t(publicMpis.size())), 33);
    EXPECT_EQ(key, nullptr);
    // The MPI of n alone takes 2 + 256 bytes, so 100 bytes end in the middle of it.
    EXPECT_EQ(pka_create_public_from_mpis(&key, 1, publicMpis.data(), 100), 29);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(pka_create_private_from_mpis(&key, 17, publicMpis.data(), 10, publicMpis.data(), 3), 29);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(pka_derive_public(&key, nullptr), 30);
    pka_release(nullptr);
}

// OpenPGP keeps the smaller prime first and u = p^-1 mod q.
TEST(RsaRecords, OpenPgpSecretMpisAreCompletedAndCheckedAgainstN) {
    PkaPtr priv = loadPrivate(readFixture("rsa2048.pk8.der"));
    ASSERT_TRUE(priv);
    const auto* r = static_cast<const rsa_private_key*>(priv->key);
    const Bytes publicMpis = concat({pka_test::mpiOf(&r->n), pka_test::mpiOf(&r->e)});
    // The record's q is the smaller prime and goes first, as OpenPGP's p. The record's qinv, q^-1
    // mod p, is then exactly OpenPGP's u and can be passed unchanged.
    const Bytes secretMpis =
        concat({pka_test::mpiOf(&r->d), pka_test::mpiOf(&r->q), pka_test::mpiOf(&r->p), pka_test::mpiOf(&r->qinv)});

    cPKA* key = nullptr;
    ASSERT_EQ(pka_create_private_from_mpis(&key, 1, publicMpis.data(), int32_t(publicMpis.size()), secretMpis.data(),
                                           int32_t(secretMpis.size())),
              0);
    PkaPtr loaded(key);
    EXPECT_EQ(exportWith(loaded.get(), &cPKA::exportKey), secretMpis);
    EXPECT_EQ(exportWith(loaded.get(), &cPKA::exportKeyDer), readFixture("rsa2048.pk8.der"));

    // A wrong u is repaired; a wrong d too.
    bignum one;
    bignum_init(&one);
    bignum_set_word(&one, 1);
    // Both d and u are 1 here. Had d been kept, dp and dq would come out as 1 as well, so
    // comparing them with the original record shows that d was worked out again.
    const Bytes repaired =
        concat({pka_test::mpiOf(&one), pka_test::mpiOf(&r->q), pka_test::mpiOf(&r->p), pka_test::mpiOf(&one)});
    ASSERT_EQ(pka_create_private_from_mpis(&key, 1, publicMpis.data(), int32_t(publicMpis.size()), repaired.data(),
                                           int32_t(repaired.size())),
              0);
    PkaPtr fixed(key);
    const auto* f = static_cast<const rsa_private_key*>(fixed->key);
    EXPECT_EQ(bignum_compare(&f->qinv, &r->qinv), 0);
    EXPECT_EQ(bignum_compare(&f->dp, &r->dp), 0);
    EXPECT_EQ(bignum_compare(&f->dq, &r->dq), 0);

    // Primes that do not multiply to n are refused rather than made into another key.
    const Bytes foreign =
        concat({pka_test::mpiOf(&r->d), pka_test::mpiOf(&r->q), pka_test::mpiOf(&r->q), pka_test::mpiOf(&r->qinv)});
    EXPECT_EQ(pka_create_private_from_mpis(&key, 1, publicMpis.data(), int32_t(publicMpis.size()), foreign.data(),
                                           int32_t(foreign.size())),
              29);
    EXPECT_EQ(key, nullptr);
    bignum_free(&one);
}

TEST(RsaRecords, Pkcs8VersionAndTrailingData) {
    const Bytes pk8 = readFixture("rsa2048.pk8.der");
    KeyInfoParts parts;
    ASSERT_TRUE(splitKeyInfo(pk8, true, &parts));
    // The RSAPrivateKey inside the PKCS #8 wrapper, copied so that the cases below can alter it.
    Bytes inner(parts.key, parts.key + parts.keyLength);
    rsa_private_key* record = nullptr;
    Bytes trailing = inner;
    trailing.push_back(0);
    EXPECT_EQ(rsa_private_from_pkcs8(&record, 1, trailing.data(), trailing.size()), 10);
    Bytes version1 = inner;
    // The outer SEQUENCE has a four-byte header, so the version INTEGER starts at 4 and its value
    // is at 6. Version 1 announces more than two primes and answers 9.
    ASSERT_EQ(version1[4], 0x02);
    version1[6] = 1;
    EXPECT_EQ(rsa_private_from_pkcs8(&record, 1, version1.data(), version1.size()), 9);
    EXPECT_EQ(rsa_private_from_pkcs8(&record, 17, inner.data(), inner.size()), 4);
    ASSERT_EQ(rsa_private_from_pkcs8(&record, 1, inner.data(), inner.size()), 0);
    rsa_private_key_free(record);
}

}  // namespace
