// Hand-built structures for the cases openssl does not produce.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/crypto/x509/x509.h"
#include "tests/engine/crypto/asn1/der_builder.h"

namespace {

using der_test::Bytes;
using der_test::cat;
using der_test::tlv;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

const Bytes kCommonNameOid = tlv(0x06, {0x55, 0x04, 0x03});
const Bytes kSha1RsaAlgorithm =
    tlv(0x30, cat({tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05}), tlv(0x05, {})}));

// Builds a Name of one RDN with one common name. valueTag picks the string type of the value, for
// example 12 for UTF8String or 19 for PrintableString, so a test can vary the type alone.
Bytes name(uint8_t valueTag, const std::string& value) {
    return tlv(0x30, tlv(0x31, tlv(0x30, cat({kCommonNameOid, tlv(valueTag, text(value))}))));
}

// Both times are UTCTime (tag 23) with two-digit years. Values below 50 belong to 20xx, so 25 and
// 35 read as 2025 and 2035.
Bytes validity() { return tlv(0x30, cat({tlv(23, text("250101000000Z")), tlv(23, text("350101000000Z"))})); }

// The BIT STRING holds a zero unused-bits octet and then an empty SEQUENCE, not an RSA key. That
// is enough for tests that look at the structure alone.
Bytes spki() {
    return tlv(0x30,
               cat({tlv(0x30, cat({tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}), tlv(0x05, {})})),
                    tlv(0x03, {0x00, 0x30, 0x00})}));
}

// An empty version or trailer adds no bytes, which is how a case leaves out these optional fields.
// The trailer follows the public key, where unique identifiers and extensions belong.
Bytes tbs(const Bytes& version, const Bytes& subject, const Bytes& trailer) {
    return tlv(0x30, cat({version, tlv(0x02, {0x01}), kSha1RsaAlgorithm, name(19, "issuer"), validity(), subject,
                          spki(), trailer}));
}

// keyIdValue becomes the content of the extension's OCTET STRING, whose header is added here. A
// caller that wants the identifier in an OCTET STRING of its own must wrap it first.
Bytes extensions(const Bytes& keyIdValue) {
    const Bytes ski = tlv(0x30, cat({tlv(0x06, {0x55, 0x1D, 0x0E}), tlv(0x04, keyIdValue)}));
    return tlv(0xA3, tlv(0x30, ski));
}

// The structure is copied out before the certificate is freed, so callers should read plain
// numbers from *out and follow no pointer the certificate owned.
int decodeTbs(const Bytes& der, x509_tbs* out) {
    x509_certificate cert;
    x509_certificate_init(&cert);
    const int rc = x509_decode_tbs(&cert.tbs, der.data(), der.size(), nullptr, nullptr);
    *out = cert.tbs;
    x509_certificate_free(&cert);
    return rc;
}

TEST(X509Structure, VersionsAndTrailers) {
    const Bytes v3 = tlv(0xA0, tlv(0x02, {0x02}));
    struct Case {
        Bytes der;
        int rc;
        int version;
    };
    // A missing version means 1, and an encoded value n means n + 1, so INTEGER 2 gives 3. Value
    // 3, the padded form 00 02 and the wrong tag 0xA1 give 8. A BMPString subject gives 11. After
    // the key, the 0x81 identifier is accepted, while 0xA4 and a bare OCTET STRING give 8.
    const Case cases[] = {
        {tbs({}, name(12, "subject"), {}), 0, 1},
        {tbs(v3, name(12, "subject"), {}), 0, 3},
        {tbs(tlv(0xA0, tlv(0x02, {0x01})), name(12, "subject"), {}), 0, 2},
        {tbs(tlv(0xA0, tlv(0x02, {0x03})), name(12, "subject"), {}), 8, 0},
        {tbs(tlv(0xA0, tlv(0x02, {0x00, 0x02})), name(12, "subject"), {}), 8, 0},
        {tbs(tlv(0xA1, tlv(0x02, {0x02})), name(12, "subject"), {}), 8, 0},
        {tbs(v3, name(30, "subject"), {}), 11, 0},  // BMPString
        {tbs(v3, name(22, "subject"), tlv(0x81, {0x00, 0xAA})), 0, 3},
        {tbs(v3, name(20, "subject"), tlv(0xA4, {})), 8, 0},
        {tbs(v3, name(21, "subject"), tlv(0x04, {})), 8, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        x509_tbs decoded;
        EXPECT_EQ(decodeTbs(cases[i].der, &decoded), cases[i].rc) << i;
        // The decoder reports the version in outer.unused_bits. The 0 in the refused rows is a
        // filler and is not compared.
        if (cases[i].rc == 0) {
            EXPECT_EQ(decoded.outer.unused_bits, cases[i].version) << i;
        }
    }
}

TEST(X509Structure, SubjectKeyIdentifierForms) {
    Bytes id20(20);
    for (size_t i = 0; i < id20.size(); ++i) id20[i] = static_cast<uint8_t>(i + 1);
    // Wrapping puts 04 14 in front of the 20 bytes, so this form is 22 bytes long.
    const Bytes wrapped = tlv(0x04, id20);
    struct Case {
        Bytes value;
        int rc;
    };
    // Both the bare and the wrapped identifier are accepted. 21 bytes fit neither form, and 22
    // bytes of 0x05 have the wrapped length but not its 04 14 header.
    const Case cases[] = {{id20, 0}, {wrapped, 0}, {Bytes(21, 0x04), 8}, {Bytes(22, 0x05), 8}};
    for (const Case& c : cases) {
        const Bytes der = tlv(0x30, cat({tbs(tlv(0xA0, tlv(0x02, {0x02})), name(12, "s"), extensions(c.value)),
                                         kSha1RsaAlgorithm, tlv(0x03, {0x00, 0x01})}));
        x509_certificate cert;
        x509_certificate_init(&cert);
        // The certificate itself decodes in all four cases, so a bad identifier is refused only
        // when x509_subject_key_id looks at it.
        ASSERT_EQ(x509_decode_certificate(&cert, der.data(), der.size(), nullptr, nullptr), 0);
        const uint8_t* id = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(x509_subject_key_id(&cert, &id, &length), c.rc);
        if (c.rc == 0) {
            // Both accepted forms must give the same 20 bytes, which shows that the inner header
            // is stripped. The bytes are compared before the certificate is freed.
            EXPECT_EQ(Bytes(id, id + length), id20);
        }
        const uint8_t* value = nullptr;
        EXPECT_EQ(x509_find_extension(&cert.tbs.extensions, "2.5.29.15", nullptr, &value, &length), 17);
        x509_certificate_free(&cert);
    }
}

TEST(X509Structure, NamesAndValidity) {
    x509_name decoded;
    x509_name_init(&decoded);
    // Two RDNs, the first SET holding two attributes: the list runs last RDN first.
    const Bytes second = tlv(0x30, cat({tlv(0x06, {0x55, 0x04, 0x0B}), tlv(19, text("unit"))}));
    // The input has three attributes but the list below has two nodes. The first SET contributes
    // only "first", the attribute it starts with, and its "unit" is left out.
    const Bytes der = tlv(0x30, cat({tlv(0x31, cat({tlv(0x30, cat({kCommonNameOid, tlv(12, text("first"))})), second})),
                                     tlv(0x31, second)}));
    ASSERT_EQ(x509_decode_name(&decoded, der.data(), der.size(), nullptr, nullptr), 0);
    ASSERT_NE(decoded.nodes, nullptr);
    EXPECT_STREQ(decoded.nodes->value, "unit");
    ASSERT_NE(decoded.nodes->next, nullptr);
    EXPECT_STREQ(decoded.nodes->next->oid, "2.5.4.3");
    EXPECT_STREQ(decoded.nodes->next->value, "first");
    EXPECT_EQ(decoded.nodes->next->next, nullptr);
    const Bytes notSequence = tlv(0x31, {});
    EXPECT_EQ(x509_decode_name(&decoded, notSequence.data(), notSequence.size(), nullptr, nullptr), 11);
    x509_name_free(&decoded);

    x509_validity v;
    const Bytes good = validity();
    ASSERT_EQ(x509_decode_validity(&v, good.data(), good.size(), nullptr, nullptr), 0);
    EXPECT_EQ(v.not_before.year, 2025);
    EXPECT_EQ(v.not_after.year, 2035);
    Bytes set = good;
    // Only the outer tag changes, so the length and both times stay valid and the tag alone causes
    // the refusal. A wrong outer tag gives 12 here but 11 for a name.
    set[0] = 0x31;
    EXPECT_EQ(x509_decode_validity(&v, set.data(), set.size(), nullptr, nullptr), 12);
    const Bytes three = tlv(0x30, cat({tlv(23, text("250101000000Z")), tlv(23, text("350101000000Z")), tlv(5, {})}));
    // Anything left after the second time gives 10, even a well-formed NULL.
    EXPECT_EQ(x509_decode_validity(&v, three.data(), three.size(), nullptr, nullptr), 10);
}

TEST(X509Structure, Pkcs8Shapes) {
    const Bytes algorithm = kSha1RsaAlgorithm;
    struct Case {
        Bytes der;
        int rc;
    };
    // Attributes under 0xA0 are optional after the key. Another tag in their place, or a BIT
    // STRING where the key's OCTET STRING belongs, gives 12. A second 0xA0 is left over once the
    // optional field is taken and gives 10.
    const Case cases[] = {
        {tlv(0x30, cat({tlv(0x02, {0x00}), algorithm, tlv(0x04, {0x01})})), 0},
        {tlv(0x30, cat({tlv(0x02, {0x00}), algorithm, tlv(0x04, {0x01}), tlv(0xA0, {})})), 0},
        {tlv(0x30, cat({tlv(0x02, {0x00}), algorithm, tlv(0x04, {0x01}), tlv(0xA1, {})})), 12},
        {tlv(0x30, cat({tlv(0x02, {0x00}), algorithm, tlv(0x04, {0x01}), tlv(0xA0, {}), tlv(0xA0, {})})), 10},
        {tlv(0x30, cat({tlv(0x02, {0x00}), algorithm, tlv(0x03, {0x00})})), 12},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        pkcs8_private_key_info info;
        pkcs8_private_key_info_init(&info);
        EXPECT_EQ(pkcs8_decode_private_key_info(&info, cases[i].der.data(), cases[i].der.size(), nullptr, nullptr),
                  cases[i].rc)
            << i;
        pkcs8_private_key_info_free(&info);
    }
}

// Lays out a PrivateKeyInfo and a SubjectPublicKeyInfo, fills them and reads them back.
TEST(X509Structure, Layouts) {
    const Bytes key = {0x30, 0x03, 0x02, 0x01, 0x07};
    pkcs8_private_key_info info;
    pkcs8_private_key_info_init(&info);
    // Sizes are built from the inside out, because each call returns the full encoded size of its
    // element and the parent's header needs the sum. Here the version takes 3, the OID 11 and NULL
    // 2, so the algorithm takes 15. With 7 for the key, content is 25 and total 27.
    uint32_t content = asn1_set_small_integer(&info.version, 0);
    const uint32_t algorithmContent =
        asn1_set_oid(&info.algorithm.oid, "1.2.840.113549.1.1.1") + asn1_set_header(&info.algorithm.params, 0x05, 0);
    content += asn1_set_header(&info.algorithm.outer, 0x30, algorithmContent);
    content += asn1_set_header(&info.private_key, 0x04, static_cast<uint32_t>(key.size()));
    const uint32_t total = asn1_set_header(&info.outer, 0x30, content);

    // The buffer size must match exactly: 28 bytes for a 27-byte structure is refused with 0.
    Bytes larger(total + 1);
    EXPECT_EQ(pkcs8_layout_private_key_info(&info, larger.data(), larger.size()), 0u);
    Bytes buffer(total);
    // The layout must come before the writes below, which take only an element and rely on its
    // place in buffer being set.
    ASSERT_EQ(pkcs8_layout_private_key_info(&info, buffer.data(), buffer.size()), total);
    ASSERT_EQ(asn1_write_small_integer(&info.version), 0);
    ASSERT_EQ(asn1_write_oid(&info.algorithm.oid), 0);
    ASSERT_EQ(asn1_set_content(&info.private_key, key.data(), key.size()), 0);

    pkcs8_private_key_info back;
    pkcs8_private_key_info_init(&back);
    ASSERT_EQ(pkcs8_decode_private_key_info(&back, buffer.data(), buffer.size(), nullptr, nullptr), 0);
    EXPECT_STREQ(back.algorithm.oid.text, "1.2.840.113549.1.1.1");
    EXPECT_EQ(Bytes(back.private_key.content, back.private_key.content + back.private_key.length), key);
    pkcs8_private_key_info_free(&back);

    // Children that do not fill their parent exactly give 0.
    asn1_set_header(&info.outer, 0x30, content + 1);
    // The outer header now claims 26 bytes while the children still take 25. The buffer matches
    // the outer total, so its size is not the reason for the 0.
    Bytes loose(info.outer.total);
    EXPECT_EQ(pkcs8_layout_private_key_info(&info, loose.data(), loose.size()), 0u);

    x509_spki spki;
    x509_spki_init(&spki);
    const uint32_t spkiAlgorithm =
        asn1_set_oid(&spki.algorithm.oid, "1.2.840.113549.1.1.1") + asn1_set_header(&spki.algorithm.params, 0x05, 0);
    // The BIT STRING takes one byte more than an OCTET STRING for its unused-bits count: 2 + 1 + 5
    // = 8. With 15 for the algorithm the content is 23 and the whole structure 25.
    const uint32_t spkiContent = asn1_set_header(&spki.algorithm.outer, 0x30, spkiAlgorithm) +
                                 asn1_set_bit_string_header(&spki.key, static_cast<uint32_t>(key.size()));
    Bytes spkiBuffer(asn1_set_header(&spki.outer, 0x30, spkiContent));
    ASSERT_EQ(x509_layout_spki(&spki, spkiBuffer.data(), spkiBuffer.size()), spkiBuffer.size());
    ASSERT_EQ(asn1_write_oid(&spki.algorithm.oid), 0);
    ASSERT_EQ(asn1_set_content(&spki.key, key.data(), key.size()), 0);
    // Comparing the whole buffer also checks the headers and the zero octet before the key, which
    // no call above writes explicitly.
    EXPECT_EQ(
        spkiBuffer,
        tlv(0x30,
            cat({tlv(0x30, cat({tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}), tlv(0x05, {})})),
                 tlv(0x03, cat({{0x00}, key}))})));
}

}  // namespace
