// Hand-built PKCS #12 pieces for the cases openssl does not write, with
// OpenSSL's own key derivation, ciphers and HMAC as references.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>

#include <string>
#include <vector>

#include "engine/crypto/base/password.h"
#include "engine/crypto/base/secure_bytes.h"
#include "engine/crypto/pkcs12/pkcs12.h"
#include "engine/crypto/pkcs12/pkcs12_internal.h"
#include "tests/engine/crypto/asn1/der_builder.h"

namespace {

using der_test::Bytes;
using der_test::cat;
using der_test::tlv;

// Returns the OID as a full DER element with tag and length, ready to go into tlv. The 1 makes
// OBJ_txt2obj accept dotted numbers only. Since der starts out null, i2d_ASN1_OBJECT allocates the
// buffer, which is freed here once it has been copied.
Bytes oid(const char* text) {
    ASN1_OBJECT* object = OBJ_txt2obj(text, 1);
    unsigned char* der = nullptr;
    const int n = i2d_ASN1_OBJECT(object, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    ASN1_OBJECT_free(object);
    return out;
}

// Used both by tripleDesEncrypt and as the default of decrypt, so the two sides derive the same
// key and IV.
const char* const kStructurePassword = "pass phrase";
const Bytes kSalt = {1, 2, 3, 4, 5, 6, 7, 8};
// Has to stay below 128, because pbeAlgorithm writes it as an INTEGER with one content byte. Being
// constexpr also lets it stand in a braced list of bytes without a narrowing error.
constexpr int kIterations = 3;

// Builds the algorithm identifier: a SEQUENCE of the OID and its parameters, which are a SEQUENCE
// of salt and iteration count.
Bytes pbeAlgorithm(const char* pbeOid) {
    return tlv(0x30, cat({oid(pbeOid), tlv(0x30, cat({tlv(0x04, kSalt), tlv(0x02, {kIterations})}))}));
}

// Encrypts plain (already padded as the case wants) with SHA-1/3DES-CBC keys
// derived by OpenSSL.
Bytes tripleDesEncrypt(const Bytes& plain) {
    uint8_t key[24];
    uint8_t iv[8];
    const int n = static_cast<int>(std::string(kStructurePassword).size());
    // Key and IV come from the same password, salt and count; only the ID byte separates the two
    // derivations. The const_cast is there because the OpenSSL function takes a non-const salt
    // pointer. The 8 is the size of kSalt and has to change with it.
    EXPECT_EQ(PKCS12_key_gen_asc(kStructurePassword, n, const_cast<uint8_t*>(kSalt.data()), 8, PKCS12_KEY_ID,
                                 kIterations, 24, key, EVP_sha1()),
              1);
    EXPECT_EQ(PKCS12_key_gen_asc(kStructurePassword, n, const_cast<uint8_t*>(kSalt.data()), 8, PKCS12_IV_ID,
                                 kIterations, 8, iv, EVP_sha1()),
              1);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(plain.size());
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key, iv);
    // OpenSSL's own padding is turned off so that a case can supply bad padding. The input must
    // therefore be a multiple of 8 bytes; the output then has the same length, and no final call
    // is needed to flush a block.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Takes the content of an EncryptedPrivateKeyInfo without the outer SEQUENCE. The BMP form of the
// password is asked for first, as there is no pkcs12_extract_key around this call.
int decrypt(const Bytes& content, cSecureBytes* out, const char* password = kStructurePassword) {
    cPassword record(password);
    record.bmpPassword();
    return pkcs12_decrypt_content(content.data(), content.size(), &record, out);
}

TEST(Pkcs12Structure, PbeClassification) {
    struct Case {
        const char* oid;
        int code;
        pkcs12_pbe_ids ids;
    };
    // Code 0 means that the OID is known, not that it can be decrypted: the entries ending in
    // 12.1.1 and 3.2.26 are classified here, yet DecryptionRefusals expects
    // pkcs12CipherUnsupported for both.
    const Case cases[] = {
        {"1.2.840.113549.1.12.1.3", 0, {2, 2, 0}},
        {"1.2.840.113549.1.12.1.6", 0, {2, 100, 0}},
        {"1.2.840.113549.1.12.1.1", 0, {2, 0xFD, 0}},
        {"1.3.14.3.2.26", 0, {2, 0xFF, 0xFF}},
        {"1.2.840.113549.1.5.13", pkcs12Unsupported, {}},  // PBES2
        {"1.2.840.113549.1.5.10", pkcs12Unsupported, {}},  // PKCS #5 v1.5 scheme
        {"1.2.3.4", pkcs12UnknownOid, {}},
    };
    for (const Case& c : cases) {
        pkcs12_pbe_ids ids{};
        EXPECT_EQ(pkcs12_pbe_algorithm(c.oid, &ids), c.code) << c.oid;
        // The ids are compared only on success; nothing is required of them after a refusal.
        if (c.code == 0) {
            EXPECT_EQ(ids.hash_id, c.ids.hash_id) << c.oid;
            EXPECT_EQ(ids.cipher_id, c.ids.cipher_id) << c.oid;
            EXPECT_EQ(ids.mode, c.ids.mode) << c.oid;
        }
    }
}

TEST(Pkcs12Structure, DecryptionAndPadding) {
    // Ten bytes, so six bytes of padding fill two 3DES blocks of eight.
    const Bytes message = {'k', 'e', 'y', ' ', 'b', 'y', 't', 'e', 's', '!'};
    struct Case {
        const char* label;
        Bytes padding;
        int code;
    };
    // The code depends on which check fails. A last byte of 0 or 9 cannot be a padding length for
    // 8-byte blocks and counts as a wrong password. A last byte of 6 is possible, so a 5 among the
    // six padding bytes counts as a bad structure.
    const Case cases[] = {
        {"proper", {6, 6, 6, 6, 6, 6}, 0},
        {"last byte zero", {6, 6, 6, 6, 6, 0}, pkcs12WrongPassword},
        {"last byte above the block", {9, 9, 9, 9, 9, 9}, pkcs12WrongPassword},
        {"bytes disagree", {6, 6, 5, 6, 6, 6}, pkcs12BadStructure},
    };
    for (const Case& c : cases) {
        Bytes plain = message;
        plain.insert(plain.end(), c.padding.begin(), c.padding.end());
        const Bytes content = cat({pbeAlgorithm("1.2.840.113549.1.12.1.3"), tlv(0x04, tripleDesEncrypt(plain))});
        cSecureBytes out;
        EXPECT_EQ(decrypt(content, &out), c.code) << c.label;
        // After a refusal the output must be empty, so that no badly padded plaintext reaches the
        // caller.
        if (c.code == 0)
            EXPECT_EQ(Bytes(out.data(), out.data() + out.length()), message);
        else
            EXPECT_EQ(out.length(), 0) << c.label;
    }
}

TEST(Pkcs12Structure, DecryptionRefusals) {
    // Two whole blocks, so that length is not what gets a case refused; the two cases about length
    // bring their own bytes.
    const Bytes encrypted = tlv(0x04, Bytes(16, 0xAA));
    struct Case {
        const char* label;
        Bytes content;
        int code;
    };
    // The two iteration counts test different limits. {1, 0, 0, 0, 0} is 2^32 and needs five
    // bytes. {0x00, 0x80, 0, 0, 0} is 2^31, one more than a signed 32-bit integer holds, with a
    // leading zero that keeps it positive. Twelve encrypted bytes are one and a half blocks, and
    // an empty string has no last byte to read padding from.
    const Case cases[] = {
        {"RC4 has no cipher", cat({pbeAlgorithm("1.2.840.113549.1.12.1.1"), encrypted}), pkcs12CipherUnsupported},
        {"SHA-1 alone names no cipher", cat({pbeAlgorithm("1.3.14.3.2.26"), encrypted}), pkcs12CipherUnsupported},
        {"data after the encrypted bytes", cat({pbeAlgorithm("1.2.840.113549.1.12.1.3"), encrypted, tlv(0x05, {})}),
         pkcs12BadStructure},
        {"parameters not last",
         cat({tlv(0x30, cat({oid("1.2.840.113549.1.12.1.3"), tlv(0x30, cat({tlv(0x04, kSalt), tlv(0x02, {1})})),
                             tlv(0x05, {})})),
              encrypted}),
         pkcs12TrailingData},
        {"iteration count of five bytes",
         cat({tlv(0x30, cat({oid("1.2.840.113549.1.12.1.3"),
                             tlv(0x30, cat({tlv(0x04, kSalt), tlv(0x02, {1, 0, 0, 0, 0})}))})),
              encrypted}),
         pkcs12IterationsTooLong},
        {"iteration count beyond 31 bits",
         cat({tlv(0x30, cat({oid("1.2.840.113549.1.12.1.3"),
                             tlv(0x30, cat({tlv(0x04, kSalt), tlv(0x02, {0x00, 0x80, 0, 0, 0})}))})),
              encrypted}),
         pkcs12IterationsTooLong},
        {"PBES2 parameters",
         cat({tlv(0x30, cat({oid("1.2.840.113549.1.5.13"), tlv(0x30, cat({tlv(0x30, {}), tlv(0x30, {})}))})),
              encrypted}),
         pkcs12Unsupported},
        {"not a block multiple", cat({pbeAlgorithm("1.2.840.113549.1.12.1.3"), tlv(0x04, Bytes(12, 1))}), 26},
        {"nothing encrypted", cat({pbeAlgorithm("1.2.840.113549.1.12.1.3"), tlv(0x04, {})}), pkcs12WrongPassword},
    };
    for (const Case& c : cases) {
        cSecureBytes out;
        EXPECT_EQ(decrypt(c.content, &out), c.code) << c.label;
    }
    // The content is well formed here, so the missing password record is the only reason to
    // refuse.
    cSecureBytes out;
    const Bytes content = cat({pbeAlgorithm("1.2.840.113549.1.12.1.3"), encrypted});
    EXPECT_EQ(pkcs12_decrypt_content(content.data(), content.size(), nullptr, &out), pkcs12WrongPassword);
}

TEST(Pkcs12Structure, HmacSha1MatchesOpenssl) {
    const Bytes message(200, 0x5A);
    // SHA-1 works on 64-byte blocks, and HMAC hashes a longer key before using it. 64 is the last
    // length used as it is, 65 the first that is hashed, and 0 checks the empty key.
    for (size_t keyLength : {0, 1, 20, 64, 65, 150}) {
        Bytes key(keyLength);
        // 7 is odd, so these bytes do not repeat within the lengths used, and a key byte dropped
        // or moved would change the MAC.
        for (size_t i = 0; i < keyLength; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
        uint8_t expected[20];
        unsigned int expectedLength = 0;
        HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), expected,
             &expectedLength);
        uint8_t mac[20];
        ASSERT_EQ(hmac_sha1(key.data(), key.size(), message.data(), message.size(), mac), 0);
        EXPECT_EQ(Bytes(mac, mac + 20), Bytes(expected, expected + 20)) << keyLength;
    }
}

TEST(Pkcs12Structure, ChunkedDataIsJoinedAndOtherChunksRefused) {
    // 0xA0 is the explicit [0] wrapper of a ContentInfo, and 0x24 is a constructed OCTET STRING,
    // whose value is its chunks put together.
    const Bytes chunked = tlv(0xA0, tlv(0x24, cat({tlv(0x04, {1, 2}), tlv(0x04, {3})})));
    pkcs7_octets octets;
    ASSERT_EQ(pkcs7_content_octets("1.2.840.113549.1.7.1", chunked.data(), chunked.size(), &octets), 0);
    // The parentheses around Bytes{1, 2, 3} keep the macro from splitting its argument at the
    // commas.
    EXPECT_EQ(Bytes(octets.data, octets.data + octets.length), (Bytes{1, 2, 3}));

    // The second chunk is an INTEGER; only OCTET STRING chunks may be joined.
    const Bytes badChunk = tlv(0xA0, tlv(0x24, cat({tlv(0x04, {1, 2}), tlv(0x02, {3})})));
    pkcs7_octets refused;
    EXPECT_EQ(pkcs7_content_octets("1.2.840.113549.1.7.1", badChunk.data(), badChunk.size(), &refused), pkcs12BadChunk);
    const Bytes signedData = tlv(0xA0, tlv(0x30, {}));
    EXPECT_EQ(pkcs7_content_octets("1.2.840.113549.1.7.2", signedData.data(), signedData.size(), &refused),
              pkcs12Unsupported);

    // PKCS #7 gives EncryptedData the version 0, so the 1 here has to be refused.
    const Bytes encrypted =
        tlv(0xA0, tlv(0x30, cat({tlv(0x02, {1}), tlv(0x30, cat({oid("1.2.840.113549.1.7.1"), tlv(0x30, {})}))})));
    EXPECT_EQ(pkcs7_content_octets("1.2.840.113549.1.7.6", encrypted.data(), encrypted.size(), &refused),
              pkcs12BadVersion);
}

TEST(Pkcs12Structure, LocalKeyId) {
    const Bytes keyId = {0xAB, 0xCD};
    // An attribute of another kind; it comes first in the "present" case, so the search has to go
    // past it.
    const Bytes friendly = tlv(0x30, cat({oid("1.2.840.113549.1.9.20"), tlv(0x31, tlv(0x1E, {0, 'x'}))}));
    struct Case {
        const char* label;
        Bytes set;
        Bytes expected;
    };
    // Absence is not an error: a missing attribute and one with an empty value SET both return 0
    // with a value of length 0, so callers tell them from a real key ID by the length.
    const Case cases[] = {
        {"present",
         tlv(0x31, cat({friendly, tlv(0x30, cat({oid("1.2.840.113549.1.9.21"), tlv(0x31, tlv(0x04, keyId))}))})),
         keyId},
        {"empty value SET", tlv(0x31, tlv(0x30, cat({oid("1.2.840.113549.1.9.21"), tlv(0x31, {})}))), {}},
        {"missing", tlv(0x31, friendly), {}},
    };
    for (const Case& c : cases) {
        asn1_element set;
        ASSERT_EQ(asn1_parse_element(&set, c.set.data(), c.set.size(), nullptr, nullptr, 17), 0);
        asn1_element value;
        ASSERT_EQ(pkcs9_local_key_id(&set, &value), 0) << c.label;
        EXPECT_EQ(Bytes(value.content, value.content + value.length), c.expected) << c.label;
    }
    asn1_element hollow;
    // Put together by hand instead of parsed: the element claims to be a SET of four bytes
    // although no content was assigned to it.
    asn1_element_init(&hollow);
    hollow.tag = 0x31;
    hollow.length = 4;
    asn1_element value;
    EXPECT_EQ(pkcs9_local_key_id(&hollow, &value), pkcs12WrongBag);
}

TEST(Pkcs12Structure, NestingIsBounded) {
    // Data ContentInfos nested inside each other far beyond any real file.
    Bytes safe = tlv(0x30, {});
    // Each round wraps the last result as the data of a ContentInfo inside a new SEQUENCE, so a
    // reader that follows data into data has to go 40 levels down.
    for (int level = 0; level < 40; ++level)
        safe = tlv(0x30, tlv(0x30, cat({oid("1.2.840.113549.1.7.1"), tlv(0xA0, tlv(0x04, safe))})));
    // No MacData is added. It is optional, so the walk into the nested content is reached without
    // a MAC that would have to match.
    const Bytes pfx =
        tlv(0x30, cat({tlv(0x02, {3}), tlv(0x30, cat({oid("1.2.840.113549.1.7.1"), tlv(0xA0, tlv(0x04, safe))}))}));
    cPassword password(kStructurePassword);
    cSecureBytes key;
    EXPECT_EQ(pkcs12_extract_key(pfx.data(), pfx.size(), nullptr, &password, &key, nullptr), pkcs12BadStructure);
}

}  // namespace
