/*
 * Checks RSA keys against OpenSSL, from raw operations and exports up to padded signatures. The
 * Rsa2048 fixture derives its public key from the private one, so its tests cover that derivation
 * too. The slots sign and encrypt work on whole blocks of key size, while signEncoded adds PKCS #1
 * padding, and the verification tests use the raw slot to sign blocks that the padding code would
 * never build. Result 1 reports a length that is too small, 29 unusable input, 30 a slot the key
 * does not have and 56 data too long to pad.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/crypto/pka/pkcs1.h"
#include "platform/random/random_source.h"
#include "tests/engine/crypto/pka/pka_test_support.h"

using namespace pka_test;

namespace {

const uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                               0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

// The 15 prefix bytes and a 20-byte digest give the 35 bytes that the tests pass as a length.
Bytes sha1DigestInfo(const Bytes& digest) {
    Bytes info(kSha1Prefix, kSha1Prefix + sizeof(kSha1Prefix));
    info.insert(info.end(), digest.begin(), digest.end());
    return info;
}

std::string base64(const Bytes& data) {
    // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte, but does not count it
    // in its result, so the resize drops it. For 279 bytes this reserves 4 * 93 + 1 = 373 and
    // keeps 372.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// With no padding, encrypt is the bare public operation and decrypt the bare private one, so in
// must be exactly as long as the modulus. A failing step ends the chain but still reaches the
// free, and the empty result then fails the caller's comparison.
Bytes opensslRaw(EVP_PKEY* key, bool encrypt, const Bytes& in) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes out(in.size());
    size_t outLen = out.size();
    const bool ok = (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                    (encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &outLen, in.data(), in.size())
                             : EVP_PKEY_decrypt(ctx, out.data(), &outLen, in.data(), in.size())) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return {};
    out.resize(outLen);
    return out;
}

class Rsa2048 : public ::testing::Test {
protected:
    void SetUp() override {
        pk8 = readFixture("rsa2048.pk8.der");
        spki = readFixture("rsa2048.spki.der");
        // readFixture returns nothing for a missing file, so this separates a missing fixture from
        // a key that does not load.
        ASSERT_FALSE(pk8.empty());
        privateKey = loadPrivate(pk8);
        ASSERT_TRUE(privateKey);
        cPKA* derived = nullptr;
        ASSERT_EQ(pka_derive_public(&derived, privateKey.get()), 0);
        // The derived pointer is owned by nobody until this point; from here the fixture releases
        // it.
        publicKey.reset(derived);
        ossl = opensslPrivate(pk8);
        ASSERT_TRUE(ossl);
    }

    // Strips the 4-byte OCTET STRING header of an encoded 256-byte result.
    static Bytes content(const Bytes& encoded) { return Bytes(encoded.begin() + 4, encoded.end()); }

    Bytes pk8, spki;
    PkaPtr privateKey, publicKey;
    EvpKey ossl;
};

TEST_F(Rsa2048, RawOperationsEqualOpenSsl) {
    ASSERT_EQ(privateKey->getKeyBytes(), 256);
    Bytes block(256);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(tessarine::randomBytes(block.data(), block.size()));
        // Keeps the block below n: a 2048-bit modulus is at least 2^2047, while a block starting
        // with 0x3F is less than 2^2046. A fully random block could exceed n and would not come
        // back unchanged.
        block[0] = 0x3F;
        Bytes encoded(260);
        int32_t len = 260;
        ASSERT_EQ(publicKey->encryptEncoded(encoded.data(), &len, block.data(), 256), 0);
        ASSERT_EQ(len, 260);
        EXPECT_EQ(content(encoded), opensslRaw(ossl.get(), true, block));

        len = 260;
        // On a private key this slot is the raw private operation, which is why it is compared
        // with OpenSSL's unpadded decryption.
        ASSERT_EQ(privateKey->encryptEncoded(encoded.data(), &len, block.data(), 256), 0);
        EXPECT_EQ(content(encoded), opensslRaw(ossl.get(), false, block));

        // MPI ciphertext from encrypt back through decrypt.
        Bytes mpi(258);
        len = 258;
        ASSERT_EQ(publicKey->encrypt(mpi.data(), &len, block.data(), 256), 0);
        Bytes plain(256);
        int32_t plainLen = 256;
        ASSERT_EQ(privateKey->decrypt(plain.data(), &plainLen, mpi.data(), 258), 0);
        EXPECT_EQ(plain, block);
    }
}

TEST_F(Rsa2048, ExportsEqualOpenSslAndSshKeygen) {
    EXPECT_EQ(exportWith(privateKey.get(), &cPKA::exportKeyDer), pk8);
    EXPECT_EQ(exportWith(publicKey.get(), &cPKA::exportKeyDer), spki);

    const Bytes ssh = exportWith(publicKey.get(), &cPKA::exportSshKey);
    // Three strings, each behind a four-byte length: 7 bytes of type name, 3 of exponent and 257
    // of modulus with its leading zero, so 11 + 7 + 261 = 279.
    EXPECT_EQ(ssh.size(), 279u);
    std::ifstream in(std::string(TESSARINE_FIXTURES_DIR) + "/crypto/rsa2048.ssh.pub");
    // The first two fields of the line are enough; a trailing comment would stay unread.
    std::string type, blob;
    in >> type >> blob;
    EXPECT_EQ(type, "ssh-rsa");
    EXPECT_EQ(base64(ssh), blob);

    // The public key read from the SubjectPublicKeyInfo exports the same.
    PkaPtr fromSpki = loadPublic(spki);
    ASSERT_TRUE(fromSpki);
    EXPECT_EQ(exportWith(fromSpki.get(), &cPKA::exportKeyDer), spki);
}

// A null buffer with capacity 0 asks for the size, and the answer must be 1, not an error.
// exportWith depends on this for both calls it makes.
TEST_F(Rsa2048, EveryExportAnswersItsSizeToCapacityZero) {
    for (cPKA* key : {privateKey.get(), publicKey.get()}) {
        for (auto slot : {&cPKA::exportKey, &cPKA::exportKeyDer}) {
            int32_t size = 0;
            EXPECT_EQ((key->*slot)(nullptr, &size), 1);
            EXPECT_GT(size, 0);
        }
    }
    int32_t size = 0;
    EXPECT_EQ(publicKey->exportSshKey(nullptr, &size), 1);
    EXPECT_EQ(size, 279);
}

TEST_F(Rsa2048, SignEncodedVerifiesWithOpenSslAndItself) {
    const Bytes digest = sha1Of("signed text");
    const Bytes info = sha1DigestInfo(digest);
    int32_t len = 0;
    ASSERT_EQ(privateKey->signEncoded(nullptr, &len, info.data(), 35), 1);
    // 256 signature bytes behind a four-byte OCTET STRING header. The size left in len serves as
    // the capacity for the real call.
    ASSERT_EQ(len, 260);
    Bytes sig(260);
    ASSERT_EQ(privateKey->signEncoded(sig.data(), &len, info.data(), 35), 0);
    EXPECT_EQ(sig[0], 0x04);

    const Bytes raw = content(sig);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ossl.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()), 1);
    EXPECT_EQ(EVP_PKEY_verify(ctx, raw.data(), raw.size(), digest.data(), digest.size()), 1);
    EVP_PKEY_CTX_free(ctx);

    EXPECT_EQ(publicKey->verifyEncoded(sig.data(), len, digest.data(), 20), 0);
    // The caller may pass the bare digest or the whole DigestInfo; both must match the same
    // signature.
    EXPECT_EQ(publicKey->verifyEncoded(sig.data(), len, info.data(), 35), 0);
    Bytes wrong = digest;
    wrong[7] ^= 1;
    EXPECT_EQ(publicKey->verifyEncoded(sig.data(), len, wrong.data(), 20), 32);

    // A signature made by OpenSSL verifies too.
    ctx = EVP_PKEY_CTX_new(ossl.get(), nullptr);
    Bytes theirs(256);
    size_t theirsLen = theirs.size();
    ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()), 1);
    ASSERT_EQ(EVP_PKEY_sign(ctx, theirs.data(), &theirsLen, digest.data(), digest.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    // OpenSSL returns the bare signature, so the header is added by hand: tag 04, then 82 01 00
    // for a length of 256.
    Bytes octets = concat({{0x04, 0x82, 0x01, 0x00}, theirs});
    EXPECT_EQ(publicKey->verifyEncoded(octets.data(), 260, digest.data(), 20), 0);
}

// Raw blocks signed without padding show which encodings verification accepts.
TEST_F(Rsa2048, VerificationChecksTheWholeEncoding) {
    const Bytes digest = sha1Of("message");
    // Builds 00 01, the run of FF bytes, 00 and the data. That is three bytes beyond run and data,
    // so the caller must choose ffCount to reach 256.
    auto block = [](size_t ffCount, const Bytes& data) {
        Bytes b{0x00, 0x01};
        b.insert(b.end(), ffCount, 0xFF);
        b.push_back(0x00);
        b.insert(b.end(), data.begin(), data.end());
        return b;
    };
    const Bytes info = sha1DigestInfo(digest);
    // Another hash's prefix in front of the right 20 bytes: a check that compared just the end of
    // the block would accept it.
    Bytes md5Prefixed = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                         0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
    md5Prefixed.insert(md5Prefixed.end(), digest.begin(), digest.end());
    // These lengths sit on both sides of the limit: 3 + 8 + 245 and 3 + 7 + 246 both give 256, but
    // only the first has the eight padding bytes that verification wants.
    const Bytes long245(245, 0x42), long246(246, 0x42);
    struct Case {
        const char* name;
        Bytes block;
        // A reference, so the vectors named in the table must outlive it; they are locals of the
        // same test.
        const Bytes& digest;
        int expected;
    } cases[] = {
        {"DigestInfo", block(256 - 3 - 35, info), digest, 0},
        {"bare digest", block(256 - 3 - 20, digest), digest, 0},
        {"trailing byte", block(256 - 3 - 36, concat({info, {0x00}})), digest, 32},
        {"other hash's prefix", block(256 - 3 - 38, md5Prefixed), digest, 32},
        {"eight padding bytes", block(8, long245), long245, 0},
        {"seven padding bytes", block(7, long246), long246, 32},
        {"type 2", concat({{0x00, 0x02}, Bytes(256 - 3 - 35, 0x55), {0x00}, info}), digest, 32},
    };
    for (const Case& c : cases) {
        // Catches a miscounted row, which would otherwise fail in sign and look like a fault of
        // the engine.
        ASSERT_EQ(c.block.size(), 256u) << c.name;
        Bytes sig(258);
        int32_t len = 258;
        ASSERT_EQ(privateKey->sign(sig.data(), &len, c.block.data(), 256), 0) << c.name;
        EXPECT_EQ(publicKey->verify(sig.data(), 258, c.digest.data(), static_cast<int32_t>(c.digest.size())),
                  c.expected)
            << c.name;
    }
}

TEST_F(Rsa2048, SlotCapacitiesAndLengths) {
    int32_t len = 0;
    EXPECT_EQ(publicKey->encrypt(nullptr, &len, nullptr, 0), 1);
    EXPECT_EQ(len, 258);
    Bytes in(100), out(258);
    len = 258;
    // The raw slot does not pad, so an input shorter than the 256-byte block is refused, and len
    // must be left as it was.
    EXPECT_EQ(publicKey->encrypt(out.data(), &len, in.data(), 100), 29);
    EXPECT_EQ(len, 258);
    len = 0;
    EXPECT_EQ(privateKey->decrypt(nullptr, &len, nullptr, 0), 1);
    EXPECT_EQ(len, 256);
    // One byte less than the 2 + 256 of a full MPI.
    EXPECT_EQ(publicKey->verify(out.data(), 257, in.data(), 20), 1);
    len = 260;
    Bytes sig(260), tooLong(247);
    // The most that fits for this key is 256 - 11 = 245 bytes.
    EXPECT_EQ(privateKey->signEncoded(sig.data(), &len, tooLong.data(), 247), 56);
}

TEST_F(Rsa2048, SlotsOutsideAClassAnswerNotSupported) {
    // Large enough for all these calls, so the answer 30 cannot be hiding a buffer that is too
    // small.
    int32_t len = 1000;
    Bytes buffer(1000);
    cPKA* none = nullptr;
    EXPECT_EQ(publicKey->sign(buffer.data(), &len, buffer.data(), 256), 30);
    EXPECT_EQ(publicKey->decrypt(buffer.data(), &len, buffer.data(), 256), 30);
    EXPECT_EQ(publicKey->derivePublicKey(&none), 30);
    EXPECT_EQ(privateKey->exportSshKey(buffer.data(), &len), 30);
    EXPECT_EQ(privateKey->verify(buffer.data(), 258, buffer.data(), 20), 30);
    EXPECT_EQ(privateKey->publicRecover(buffer.data(), 258, buffer.data(), &len), 30);
}

TEST(Pkcs1Block, PaddingBoundsAndTypes) {
    Bytes block(64), data(55);
    // Kind 0 is the signature padding with FF bytes. Three fixed bytes and a run of at least eight
    // leave 64 - 11 = 53 for data, so 54 is one too many.
    EXPECT_EQ(pkcs1_v15_pad(0, block.data(), 64, data.data(), 54), 56) << "seven FF bytes do not verify";
    EXPECT_EQ(pkcs1_v15_pad(0, block.data(), 64, data.data(), 53), 0);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 11),
              (Bytes{0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}));
    EXPECT_EQ(pkcs1_v15_pad(1, block.data(), 64, data.data(), 54), 0) << "key slots fill k-10 bytes";
    EXPECT_EQ(pkcs1_v15_pad(1, block.data(), 64, data.data(), 55), 56);
    ASSERT_EQ(pkcs1_v15_pad(1, block.data(), 64, data.data(), 20), 0);
    // Kind 1 fills the run with random bytes, and none may be zero, because unpadding takes the
    // first zero as the separator. With 20 data bytes the separator is at 43, so the run covers 2
    // to 42.
    for (int i = 2; i < 64 - 21; ++i) EXPECT_NE(block[static_cast<size_t>(i)], 0) << i;
    const uint8_t* found = nullptr;
    int32_t foundLen = 0;
    EXPECT_EQ(pkcs1_v15_unpad(0, block.data(), 64, &found, &foundLen), 39);
    ASSERT_EQ(pkcs1_v15_unpad(1, block.data(), 64, &found, &foundLen), 0);
    EXPECT_EQ(foundLen, 20);
    // The result points into the block itself, at 64 - 20 = 44, so it is valid only as long as the
    // block is.
    EXPECT_EQ(found, block.data() + 44);
    const Bytes noSeparator = {0, 1, 0xFF, 0xFF};
    EXPECT_EQ(pkcs1_v15_unpad(0, noSeparator.data(), 4, &found, &foundLen), 39);
    const Bytes badRun = {0, 1, 0xFF, 0x17, 0, 5};
    EXPECT_EQ(pkcs1_v15_unpad(0, badRun.data(), 6, &found, &foundLen), 39);
}

TEST(RsaSmallExponent, ShortInputsAreRefused) {
    PkaPtr privateKey = loadPrivate(readFixture("rsa1024e3.pk8.der"));
    ASSERT_TRUE(privateKey);
    cPKA* derived = nullptr;
    ASSERT_EQ(pka_derive_public(&derived, privateKey.get()), 0);
    PkaPtr publicKey(derived);
    ASSERT_EQ(publicKey->getKeyBytes(), 128);
    // The number of significant bytes decides: 80 are refused with 6 and 84 pass, though both MPIs
    // arrive in a buffer of 130 bytes.
    for (const auto& [significant, expected] : {std::pair{80, 6}, std::pair{84, 0}}) {
        Bytes mpi(130, 0);
        const int bits = significant * 8;
        mpi[0] = static_cast<uint8_t>(bits >> 8);
        mpi[1] = static_cast<uint8_t>(bits);
        // The first byte is 0x80, so its top bit is set and the bit count above is exact: 80 bytes
        // are 640 bits, stored as 02 80.
        for (int i = 0; i < significant; ++i) mpi[2 + static_cast<size_t>(i)] = static_cast<uint8_t>(0x80 | i);
        Bytes out(128);
        int32_t len = 128;
        EXPECT_EQ(publicKey->publicRecover(mpi.data(), 130, out.data(), &len), expected) << significant;
        EXPECT_EQ(len, 128);
    }
}

// Every input from empty to k-11 bytes signs, verifies with the engine and
// with OpenSSL (whose PKCS #1 check also wants at least eight FF bytes);
// k-10 bytes leave room for seven only and are refused.
TEST(RsaSignLengths, EveryInputUpToKMinus11RoundTripsAndKMinus10IsRefused) {
    for (const char* fixture : {"rsa1024e3.pk8.der", "rsa2048.pk8.der"}) {
        SCOPED_TRACE(fixture);
        const Bytes pk8 = readFixture(fixture);
        PkaPtr privateKey = loadPrivate(pk8);
        ASSERT_TRUE(privateKey);
        cPKA* derived = nullptr;
        ASSERT_EQ(pka_derive_public(&derived, privateKey.get()), 0);
        PkaPtr publicKey(derived);
        EvpKey ossl = opensslPrivate(pk8);
        ASSERT_TRUE(ossl);
        const int32_t k = privateKey->getKeyBytes();
        ASSERT_TRUE(k == 128 || k == 256);
        Bytes input(static_cast<size_t>(k));
        // The factor 37 is odd, so no byte value repeats within the input. For k = 256 the first
        // byte is 0, which also checks that leading zeros of the data survive.
        for (int32_t i = 0; i < k; ++i) input[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 37 + k);

        for (int32_t n = 0; n <= k - 11; ++n) {
            SCOPED_TRACE(n);
            int32_t len = 0;
            ASSERT_EQ(privateKey->signEncoded(nullptr, &len, input.data(), n), 1);
            Bytes sig(static_cast<size_t>(len));
            ASSERT_EQ(privateKey->signEncoded(sig.data(), &len, input.data(), n), 0);
            EXPECT_EQ(publicKey->verifyEncoded(sig.data(), len, input.data(), n), 0);

            // Taken from the end because the OCTET STRING header differs in size: three bytes for
            // a length of 128, four for 256.
            const Bytes raw(sig.end() - k, sig.end());
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ossl.get(), nullptr);
            ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
            ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
            Bytes recovered(static_cast<size_t>(k));
            size_t recoveredLen = recovered.size();
            // Recovery strips the padding and returns the data as signed, so inputs that are no
            // digest of any known hash can be compared too.
            EXPECT_EQ(EVP_PKEY_verify_recover(ctx, recovered.data(), &recoveredLen, raw.data(), raw.size()), 1);
            EVP_PKEY_CTX_free(ctx);
            recovered.resize(recoveredLen);
            EXPECT_EQ(recovered, Bytes(input.begin(), input.begin() + n));
        }
        int32_t len = k + 4;
        Bytes sig(static_cast<size_t>(len));
        EXPECT_NE(privateKey->signEncoded(sig.data(), &len, input.data(), k - 10), 0);
        Bytes block(static_cast<size_t>(k));
        // signEncoded above only had to fail; here the exact code and the neighbouring length that
        // still fits are fixed.
        EXPECT_EQ(pkcs1_v15_pad(0, block.data(), k, input.data(), k - 10), 56);
        EXPECT_EQ(pkcs1_v15_pad(0, block.data(), k, input.data(), k - 11), 0);
    }
}

}  // namespace
