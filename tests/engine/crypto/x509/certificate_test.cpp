// Certificates and keys made by the openssl command line, compared with what
// the same tool prints about them.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <cctype>
#include <cstring>
#include <map>
#include <random>
#include <sstream>

#include "engine/crypto/asn1/oid_table.h"
#include "engine/crypto/x509/x509.h"
#include "tests/engine/crypto/x509/openssl_cli.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Allows three characters a byte, two digits and the separator, plus the terminator. Without a
// separator the text is shorter, hence the cut at the terminator. With one, the last separator is
// dropped: AB CD with ':' is written as "AB:CD:" and returned as "AB:CD".
std::string hexOf(const uint8_t* bytes, size_t n, char separator) {
    std::string text(3 * n + 1, '\0');
    const size_t done = hex_format_bytes(text.data(), text.size(), bytes, n, separator);
    EXPECT_EQ(done, n);
    text.resize(std::strlen(text.c_str()));
    if (separator && !text.empty()) text.pop_back();
    return text;
}

// "key=value" lines of openssl's output.
std::map<std::string, std::string> fields(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Splits at the first '=' only, since names contain more of them: "subject=CN=v1.example"
        // gives the key "subject" and the value "CN=v1.example".
        const size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// Writes the date in the form that openssl prints for -dateopt iso_8601, so the two can be
// compared as text.
std::string isoDate(const asn1_time& t) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02dZ", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

// The Name as RFC 2253 text (last RDN first, as the node list runs).
std::string rfc2253(const x509_name& name) {
    std::string text;
    for (const x509_name_node* node = name.nodes; node; node = node->next) {
        ASN1_OBJECT* object = OBJ_txt2obj(node->oid, 1);
        // The nid is a plain number and outlives the object, which can be freed at once. An OID
        // unknown to OpenSSL keeps its dotted form.
        const int nid = OBJ_obj2nid(object);
        ASN1_OBJECT_free(object);
        if (!text.empty()) text += ",";
        text += std::string(nid == NID_undef ? node->oid : OBJ_nid2sn(nid)) + "=" + node->value;
    }
    return text;
}

// DER puts a zero byte before a positive number whose top bit is set, and openssl does not print
// it. The serial 0x80FF is stored as 00 80 FF and has to read "80FF". The last byte is kept even
// if it is zero, so a serial of 0 gives "00".
std::string serialHex(const asn1_element& serial) {
    const uint8_t* bytes = serial.content;
    size_t n = serial.length;
    while (n > 1 && bytes[0] == 0) ++bytes, --n;
    return hexOf(bytes, n, 0);
}

struct CertificateFixture {
    OpensslFolder folder;
    bool made = false;

    CertificateFixture() {
        // Each certificate brings its own case: dsa is signed with SHA-1, multi has two attributes
        // in one RDN, dsa256 has a signature algorithm that must be refused, and v1 has no key ID
        // and a serial with its top bit set. The keys come first because later commands use them
        // again.
        made = folder.ok() &&
               folder.run(
                   "req -x509 -newkey rsa:2048 -nodes -keyout rsa.pem -out rsa.crt -days 40 "
                   "-subj '/C=DE/ST=Berlin/L=Berlin/O=Tessarine Test/OU=Crypto/CN=rsa.example'") &&
               folder.run("genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out dsaparam.pem") &&
               folder.run("genpkey -paramfile dsaparam.pem -out dsa.pem") &&
               folder.run(
                   "req -x509 -sha1 -key dsa.pem -days 7 -subj '/C=FR/O=Tessarine DSA/CN=dsa.example' "
                   "-out dsa.crt") &&
               folder.run(
                   "req -x509 -key rsa.pem -days 7 -multivalue-rdn "
                   "-subj '/O=Multi Valued/CN=multi.example+OU=Second' -out multi.crt") &&
               folder.run("req -x509 -sha256 -key dsa.pem -days 7 -subj '/CN=dsa256.example' -out dsa256.crt") &&
               folder.run("req -new -key rsa.pem -subj '/CN=v1.example' -out v1.csr") &&
               folder.run("x509 -req -in v1.csr -signkey rsa.pem -days 3 -set_serial 0x80FF -out v1.crt");
        for (const char* name : {"rsa", "dsa", "multi", "dsa256", "v1"})
            made = made && folder.run(std::string("x509 -in ") + name + ".crt -outform DER -out " + name + ".der");
        // rsa.traditional is the bare RSA key structure, which PKCS #8 carries inside its OCTET
        // STRING; the key test compares the two.
        made = made && folder.run("pkcs8 -topk8 -nocrypt -in rsa.pem -outform DER -out rsa.p8") &&
               folder.run("pkcs8 -topk8 -nocrypt -in dsa.pem -outform DER -out dsa.p8") &&
               folder.run("pkey -in rsa.pem -traditional -outform DER -out rsa.traditional");
    }
};

CertificateFixture& certificateFixture() {
    // Made on first use and then shared, so the commands run once in the process.
    static CertificateFixture f;
    return f;
}

class Certificates : public ::testing::Test {
protected:
    void SetUp() override {
        // A single failed command skips all tests of this class, because they share the fixture.
        if (!certificateFixture().made) GTEST_SKIP() << "the openssl command line could not make the fixtures";
    }
    const OpensslFolder& folder() { return certificateFixture().folder; }
};

TEST_F(Certificates, FieldsMatchWhatOpensslPrints) {
    struct Case {
        const char* name;
        int version;
        const char* signatureOid;
        const char* keyOid;
        bool hasKeyId;
    };
    const Case cases[] = {
        {"rsa", 3, "1.2.840.113549.1.1.11", "1.2.840.113549.1.1.1", true},
        {"dsa", 3, "1.2.840.10040.4.3", "1.2.840.10040.4.1", true},
        {"v1", 1, "1.2.840.113549.1.1.11", "1.2.840.113549.1.1.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes der = folder().read(std::string(c.name) + ".der");
        x509_certificate cert;
        x509_certificate_init(&cert);
        // Starts at 1 so that the 0 expected below has to come from the decoder.
        size_t remaining = 1;
        ASSERT_EQ(x509_decode_certificate(&cert, der.data(), der.size(), nullptr, &remaining), 0);
        EXPECT_EQ(remaining, 0u);
        // The decoder keeps the certificate version in this field, counted from 1. DER encodes
        // version 3 as 2 and leaves the field out for version 1, so the stored value is one more
        // than the encoded one.
        EXPECT_EQ(cert.tbs.outer.unused_bits, c.version);
        // A certificate names its signature algorithm twice, inside the signed part and next to
        // the signature, and both have to decode to the same OID.
        EXPECT_STREQ(cert.tbs.signature.oid.text, c.signatureOid);
        EXPECT_STREQ(cert.signature_algorithm.oid.text, c.signatureOid);
        EXPECT_STREQ(cert.tbs.spki.algorithm.oid.text, c.keyOid);

        std::string printed;
        ASSERT_TRUE(folder().run(std::string("x509 -in ") + c.name +
                                     ".crt -noout -serial -dates -subject -issuer -nameopt RFC2253 -dateopt iso_8601",
                                 &printed));
        auto expected = fields(printed);
        EXPECT_EQ(serialHex(cert.tbs.serial), expected["serial"]);
        EXPECT_EQ(isoDate(cert.tbs.validity.not_before), expected["notBefore"]);
        EXPECT_EQ(isoDate(cert.tbs.validity.not_after), expected["notAfter"]);
        EXPECT_EQ(rfc2253(cert.tbs.subject), expected["subject"]);
        EXPECT_EQ(rfc2253(cert.tbs.issuer), expected["issuer"]);

        // The SubjectPublicKeyInfo is exactly what openssl exports as the public key.
        std::string spkiFile = std::string(c.name) + ".spki";
        ASSERT_TRUE(folder().run(std::string("x509 -in ") + c.name +
                                 ".crt -noout -pubkey | openssl pkey -pubin "
                                 "-outform DER -out " +
                                 spkiFile));
        const Bytes spki = folder().read(spkiFile);
        // start and total span the whole element with its tag and length, while content and
        // length, used elsewhere, leave the header out.
        EXPECT_EQ(Bytes(cert.tbs.spki.outer.start, cert.tbs.spki.outer.start + cert.tbs.spki.outer.total), spki);
        ASSERT_TRUE(folder().run("dgst -sha1 -r " + spkiFile, &printed));
        uint8_t digest[20];
        // One byte short on purpose: the call must return 1 and put the needed size, 20, into
        // capacity. The second call then uses that value.
        uint32_t capacity = 19;
        EXPECT_EQ(x509_spki_sha1(&cert, digest, &capacity), 1);
        EXPECT_EQ(capacity, 20u);
        ASSERT_EQ(x509_spki_sha1(&cert, digest, &capacity), 0);
        std::string lowerHex = hexOf(digest, sizeof digest, 0);
        // hexOf gives capital letters, whereas openssl dgst prints small ones. With -r the digest
        // comes first on the line, so its 20 bytes are the first 40 characters.
        for (char& ch : lowerHex) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(printed.substr(0, 40), lowerHex);

        const uint8_t* keyId = nullptr;
        uint32_t keyIdLength = 0;
        const int rc = x509_subject_key_id(&cert, &keyId, &keyIdLength);
        if (c.hasKeyId) {
            ASSERT_EQ(rc, 0);
            ASSERT_TRUE(
                folder().run(std::string("x509 -in ") + c.name + ".crt -noout -ext subjectKeyIdentifier", &printed));
            const std::string hex = hexOf(keyId, keyIdLength, ':');
            // The indent and the line breaks are part of the search, so a key ID that is only a
            // piece of the printed one does not match.
            EXPECT_NE(printed.find("\n    " + hex + "\n"), std::string::npos) << printed << " vs " << hex;
            // 7 is neither true nor false, so the 1 expected below proves that the call set the
            // flag.
            int critical = 7;
            const uint8_t* value = nullptr;
            uint32_t valueLength = 0;
            EXPECT_EQ(x509_find_extension(&cert.tbs.extensions, "2.5.29.19", &critical, &value, &valueLength), 0);
            EXPECT_EQ(critical, 1);  // openssl marks basicConstraints critical
        } else {
            // The version 1 certificate has no extension to read the key ID from, which is
            // reported as 17.
            EXPECT_EQ(rc, 17);
        }
        x509_certificate_free(&cert);
    }
}

TEST_F(Certificates, MultiValuedRdnGivesItsFirstAttribute) {
    const Bytes der = folder().read("multi.der");
    x509_certificate cert;
    x509_certificate_init(&cert);
    ASSERT_EQ(x509_decode_certificate(&cert, der.data(), der.size(), nullptr, nullptr), 0);
    int nodes = 0;
    for (const x509_name_node* node = cert.tbs.subject.nodes; node; node = node->next) ++nodes;
    // The subject has three attributes but two RDNs, and each RDN gives one node, so the CN that
    // shares an RDN with the OU is not in the list.
    ASSERT_EQ(nodes, 2);
    // DER sorts the SET, so the OU attribute (its encoding is smaller) comes first.
    EXPECT_STREQ(cert.tbs.subject.nodes->oid, "2.5.4.11");
    EXPECT_STREQ(cert.tbs.subject.nodes->value, "Second");
    // 12 is the tag number of UTF8String, the type openssl chose for this value.
    EXPECT_EQ(cert.tbs.subject.nodes->tag, 12);
    EXPECT_STREQ(cert.tbs.subject.nodes->next->value, "Multi Valued");
    x509_certificate_free(&cert);
}

TEST_F(Certificates, SignatureAlgorithmsOutsideTheTableAreRefused) {
    // OpenSSL signs DSA certificates with dsa_with_SHA256, which the OID table lacks.
    const Bytes der = folder().read("dsa256.der");
    x509_certificate cert;
    x509_certificate_init(&cert);
    // The decoder stops at an OID it does not know even though the certificate is otherwise well
    // formed.
    EXPECT_EQ(x509_decode_certificate(&cert, der.data(), der.size(), nullptr, nullptr), 15);
    x509_certificate_free(&cert);
}

TEST_F(Certificates, TruncatedAndDamagedCertificatesFailCleanly) {
    const Bytes der = folder().read("rsa.der");
    // Only the length passed shrinks. Each cut is shorter than the certificate, so the outer
    // SEQUENCE claims more than it is given and decoding has to fail.
    for (size_t cut = 0; cut < der.size(); cut += 7) {
        x509_certificate cert;
        x509_certificate_init(&cert);
        EXPECT_NE(x509_decode_certificate(&cert, der.data(), cut, nullptr, nullptr), 0) << cut;
        x509_certificate_free(&cert);
    }
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        // The result is not checked, because changes inside the key or the signature bits can
        // still decode. What counts is that each call returns and that the certificate can be
        // freed whether or not decoding got to its end.
        Bytes damaged = der;
        for (int flips = 0; flips < 3; ++flips)
            damaged[rng() % damaged.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        x509_certificate cert;
        x509_certificate_init(&cert);
        (void)x509_decode_certificate(&cert, damaged.data(), damaged.size(), nullptr, nullptr);
        x509_certificate_free(&cert);
    }
}

// Private keys: the PrivateKeyInfo that openssl pkcs8 writes, compared with
// the traditional RSA encoding and with the DSA private value.
TEST_F(Certificates, Pkcs8PrivateKeys) {
    const Bytes rsa = folder().read("rsa.p8");
    pkcs8_private_key_info info;
    pkcs8_private_key_info_init(&info);
    size_t remaining = 1;
    ASSERT_EQ(pkcs8_decode_private_key_info(&info, rsa.data(), rsa.size(), nullptr, &remaining), 0);
    EXPECT_EQ(remaining, 0u);
    EXPECT_STREQ(info.algorithm.oid.text, "1.2.840.113549.1.1.1");
    EXPECT_EQ(info.algorithm.entry->algorithm.public_key_id, 1);
    EXPECT_EQ(asn1_integer_compare(&info.version, 0), 0);
    // PrivateKeyInfo attributes are optional; a total of 0 marks them as absent.
    EXPECT_EQ(info.attributes.total, 0u);
    // For RSA the OCTET STRING holds the complete traditional key structure.
    EXPECT_EQ(Bytes(info.private_key.content, info.private_key.content + info.private_key.length),
              folder().read("rsa.traditional"));
    pkcs8_private_key_info_free(&info);

    const Bytes dsa = folder().read("dsa.p8");
    // info is used again without another init, so pkcs8_private_key_info_free has to leave it
    // ready for the next decode.
    ASSERT_EQ(pkcs8_decode_private_key_info(&info, dsa.data(), dsa.size(), nullptr, nullptr), 0);
    EXPECT_STREQ(info.algorithm.oid.text, "1.2.840.10040.4.1");
    // A DSA key is split in two: the domain parameters are a SEQUENCE in the algorithm identifier,
    // and the OCTET STRING holds only the private value as an INTEGER.
    EXPECT_EQ(info.algorithm.params.tag, 0x30);
    asn1_element x;
    ASSERT_EQ(asn1_decode_integer(&x, info.private_key.content, info.private_key.length, nullptr, nullptr), 0);
    FILE* pem = std::fopen(folder().file("dsa.pem").c_str(), "r");
    ASSERT_NE(pem, nullptr);
    EVP_PKEY* key = PEM_read_PrivateKey(pem, nullptr, nullptr, nullptr);
    std::fclose(pem);
    ASSERT_NE(key, nullptr);
    BIGNUM* priv = nullptr;
    // priv is null on entry, so OpenSSL allocates the number and the test has to free it;
    // BN_clear_free also wipes the private value.
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &priv), 1);
    Bytes expected(static_cast<size_t>(BN_num_bytes(priv)));
    BN_bn2bin(priv, expected.data());
    BN_clear_free(priv);
    EVP_PKEY_free(key);
    const uint8_t* xBytes = x.content;
    size_t xLength = x.length;
    // BN_bn2bin writes no leading zero, but DER adds one when the top bit of the number is set. At
    // most one such byte can occur, so a single step is enough.
    if (xLength > 1 && xBytes[0] == 0) ++xBytes, --xLength;
    EXPECT_EQ(Bytes(xBytes, xBytes + xLength), expected);
    pkcs8_private_key_info_free(&info);
}

}  // namespace
