// PFX files written by the openssl command line, read back and compared with
// what the same tool takes out of them.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/crypto/base/password.h"
#include "engine/crypto/base/secure_bytes.h"
#include "engine/crypto/pkcs12/pkcs12.h"
#include "engine/crypto/pkcs12/pkcs12_internal.h"
#include "tests/engine/crypto/x509/openssl_cli.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char* const kPassword = "Correct horse 7";

// The DER inside the first PEM block labelled label.
Bytes pemBody(const std::string& text, const std::string& label) {
    const std::string begin = "-----BEGIN " + label + "-----";
    const std::string end = "-----END " + label + "-----";
    // The search covers the whole text, so attribute lines that openssl prints before the block do
    // no harm. A missing marker gives an empty result, which callers have to check before
    // comparing.
    const size_t from = text.find(begin);
    const size_t to = text.find(end);
    if (from == std::string::npos || to == std::string::npos) return {};
    std::string base64;
    // Line breaks have to go first, because EVP_DecodeBlock expects one unbroken run of
    // four-character groups.
    for (size_t i = from + begin.size(); i < to; ++i)
        if (text[i] != '\n' && text[i] != '\r') base64 += text[i];
    Bytes out(base64.size());
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                                  static_cast<int>(base64.size()));
    if (n < 0) return {};
    // EVP_DecodeBlock counts padding as zero bytes, so its result is a multiple of three and one
    // byte too long for each '=' at the end. "TQ==" decodes to 3 bytes and is cut to 1.
    size_t padding = 0;
    while (padding < 2 && base64.size() > padding && base64[base64.size() - 1 - padding] == '=') ++padding;
    out.resize(static_cast<size_t>(n) - padding);
    return out;
}

// "localKeyID: 10 8F ..." as bytes.
Bytes printedLocalKeyId(const std::string& text) {
    const size_t at = text.find("localKeyID:");
    if (at == std::string::npos) return {};
    // The label is 11 characters long, and the count ends the text at the line break so that the
    // next attribute is not read as hex. If no line break follows, the count is merely too large
    // and substr stops at the end of the text.
    std::istringstream hex(text.substr(at + 11, text.find('\n', at) - at - 11));
    Bytes out;
    std::string octet;
    while (hex >> octet) out.push_back(static_cast<uint8_t>(std::stoul(octet, nullptr, 16)));
    return out;
}

Bytes bytesOf(const cSecureBytes& b) { return Bytes(b.data(), b.data() + b.length()); }

// One PFX file to make: name is the file stem and also the trace label, key picks the key and
// certificate pair, and options goes to pkcs12 -export.
struct Export {
    const char* name;
    const char* key;
    const char* options;
    const char* readOptions;  // what openssl itself needs to read the file back
};

// Readable forms: the legacy one (RC2-40 certificates, 3DES key) and 3DES for both.
const Export kReadable[] = {
    {"rsa-legacy", "rsa", "-legacy", "-legacy"},
    {"dsa-legacy", "dsa", "-legacy", "-legacy"},
    {"rsa-3des", "rsa", "-keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1", ""},
    {"dsa-3des", "dsa", "-keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1", ""},
};

// The PKCS #12 PBE schemes as openssl pkcs8 -v1 names them, and what the
// reader makes of an EncryptedPrivateKeyInfo under each.
struct PbeScheme {
    // Doubles as the argument of -v1 and as the stem of the .p8e file.
    const char* name;
    // What pkcs12_decrypt_content must return; the plaintext is compared only where this is 0.
    int code;
};
const PbeScheme kPbeSchemes[] = {
    {"PBE-SHA1-3DES", 0},
    {"PBE-SHA1-RC2-40", 0},
    {"PBE-SHA1-RC2-128", 0},
    {"PBE-SHA1-2DES", pkcs12CipherUnsupported},     // names a cipher the registry does not make
    {"PBE-SHA1-RC4-128", pkcs12CipherUnsupported},  // likewise
};

// Makes the files that the tests below read. The flag made is carried through each && chain, so
// after one failed command the remaining ones are not run and made stays false.
struct Fixture {
    OpensslFolder folder;
    bool made = false;

    // Needs key.crt and key.pem in the folder already. The single quotes keep the spaces of
    // kPassword inside one shell argument.
    bool exportPfx(const std::string& name, const std::string& key, const std::string& options) {
        return folder.run("pkcs12 -export " + options + " -in " + key + ".crt -inkey " + key + ".pem -passout pass:'" +
                          kPassword + "' -out " + name + ".p12");
    }

    Fixture() {
        // The order matters: DSA parameters come before the DSA key, and the key before its
        // certificate. The PFX exports further down read these .crt and .pem files.
        made = folder.ok() &&
               folder.run("req -x509 -newkey rsa:2048 -nodes -keyout rsa.pem -out rsa.crt -days 5 -subj '/CN=rsa'") &&
               folder.run("genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out dsaparam.pem") &&
               folder.run("genpkey -paramfile dsaparam.pem -out dsa.pem") &&
               folder.run("req -x509 -sha1 -key dsa.pem -days 5 -subj '/CN=dsa' -out dsa.crt");
        // The DER copies are what the certificate taken out of a PFX is compared with.
        for (const char* key : {"rsa", "dsa"})
            made = made && folder.run(std::string("x509 -in ") + key + ".crt -outform DER -out " + key + ".der");
        for (const Export& e : kReadable) made = made && exportPfx(e.name, e.key, e.options);
        // The unencrypted PrivateKeyInfo of the RSA key, which is the plaintext expected from the
        // .p8e files made next.
        made = made && folder.run("pkcs8 -topk8 -nocrypt -in rsa.pem -outform DER -out rsa.p8");
        // Naming a provider stops OpenSSL from loading the default one by itself, so both are
        // named: legacy for the old ciphers and default for the rest.
        for (const PbeScheme& scheme : kPbeSchemes)
            made = made && folder.run(std::string("pkcs8 -topk8 -v1 ") + scheme.name +
                                      " -provider legacy -provider default -in rsa.pem -passout pass:'" + kPassword +
                                      "' -outform DER -out " + scheme.name + ".p8e");
        // These exports serve the refusal tests, apart from rsa-key-only, which has a readable key
        // but no certificate to find.
        made = made && exportPfx("rsa-aes", "rsa", "") &&
               exportPfx("rsa-sha256-mac", "rsa", "-legacy -macalg sha256") &&
               exportPfx("rsa-plain-certs", "rsa", "-legacy -certpbe NONE") &&
               exportPfx("rsa-key-only", "rsa", "-legacy -nocerts");
    }
};

Fixture& fixture() {
    // Built on first use and shared by the tests of this process, so the slow key generation runs
    // once. Tests change copies of the bytes and leave the files alone.
    static Fixture f;
    return f;
}

class Pkcs12Files : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests share one fixture, so a single failed command skips the whole class.
        if (!fixture().made) GTEST_SKIP() << "the openssl command line could not make the fixtures";
    }
    const OpensslFolder& folder() { return fixture().folder; }

    // Reorders the arguments so that the rarely used outputs can be left out; an output left null
    // is not asked for. A null password passes no cPassword at all, which differs from "", where a
    // record of an empty password is passed.
    static int extract(const Bytes& pfx, const char* password, cSecureBytes* key, cSecureBytes* attributes = nullptr,
                       cSecureBytes* certificate = nullptr) {
        if (!password) return pkcs12_extract_key(pfx.data(), pfx.size(), attributes, nullptr, key, certificate);
        cPassword record(password);
        return pkcs12_extract_key(pfx.data(), pfx.size(), attributes, &record, key, certificate);
    }
};

TEST_F(Pkcs12Files, KeyCertificateAndKeyIdMatchOpenssl) {
    for (const Export& e : kReadable) {
        SCOPED_TRACE(e.name);
        const Bytes pfx = folder().read(std::string(e.name) + ".p12");
        cSecureBytes key;
        cSecureBytes attributes;
        cSecureBytes certificate;
        ASSERT_EQ(extract(pfx, kPassword, &key, &attributes, &certificate), 0);

        std::string printed;
        // With -nocerts the certificate bags are not printed, so the first localKeyID in the text
        // is the one on the key. -nodes leaves the key unencrypted, under the plain PRIVATE KEY
        // label.
        ASSERT_TRUE(folder().run(std::string("pkcs12 ") + e.readOptions + " -in " + e.name +
                                     ".p12 -nocerts -nodes -passin pass:'" + kPassword + "'",
                                 &printed));
        const Bytes expectedKey = pemBody(printed, "PRIVATE KEY");
        ASSERT_FALSE(expectedKey.empty()) << printed;
        // That PEM label stands for a PKCS #8 PrivateKeyInfo, so the extracted key is in this form
        // and not in the traditional RSA or DSA encoding.
        EXPECT_EQ(bytesOf(key), expectedKey);
        EXPECT_EQ(bytesOf(certificate), folder().read(std::string(e.key) + ".der"));

        asn1_element set;
        // The attributes come back as one complete element with its header; 17 is the tag number
        // of SET.
        ASSERT_EQ(
            asn1_parse_element(&set, attributes.data(), static_cast<size_t>(attributes.length()), nullptr, nullptr, 17),
            0);
        asn1_element keyId;
        ASSERT_EQ(pkcs9_local_key_id(&set, &keyId), 0);
        // The key ID element is an OCTET STRING, and its content is compared without the header.
        ASSERT_EQ(keyId.tag, 0x04);
        EXPECT_EQ(Bytes(keyId.content, keyId.content + keyId.length), printedLocalKeyId(printed));
    }
}

TEST_F(Pkcs12Files, EachOutputAskedForMustBeFound) {
    const Bytes pfx = folder().read("rsa-legacy.p12");
    // With no output asked for, nothing can be missing, and the call still succeeds.
    EXPECT_EQ(extract(pfx, kPassword, nullptr), 0);
    cSecureBytes key;
    ASSERT_EQ(extract(pfx, kPassword, &key), 0);
    EXPECT_GT(key.length(), 0);

    const Bytes keyOnly = folder().read("rsa-key-only.p12");
    cSecureBytes sameKey;
    ASSERT_EQ(extract(keyOnly, kPassword, &sameKey), 0);
    // The same RSA key went into both files, so the missing certificate must not alter what is
    // extracted.
    EXPECT_EQ(bytesOf(sameKey), bytesOf(key));
    cSecureBytes certificate;
    // The key is there but the certificate is not, and one missing output is enough for the call
    // to fail.
    EXPECT_EQ(extract(keyOnly, kPassword, &sameKey, nullptr, &certificate), pkcs12NotFound);
    EXPECT_EQ(certificate.length(), 0);
}

TEST_F(Pkcs12Files, EncryptedPrivateKeyInfoUnderEachScheme) {
    const Bytes plain = folder().read("rsa.p8");
    cPassword password(kPassword);
    // pkcs12_decrypt_content is called directly here, so the test itself first asks for the BMP
    // form, on which PKCS #12 key derivation works.
    ASSERT_GT(password.bmpPassword(), 0);
    for (const PbeScheme& scheme : kPbeSchemes) {
        const Bytes encrypted = folder().read(std::string(scheme.name) + ".p8e");
        asn1_element info;
        ASSERT_EQ(asn1_parse_element(&info, encrypted.data(), encrypted.size(), nullptr, nullptr, 16), 0);
        cSecureBytes out;
        // The content of the outer SEQUENCE is passed and not the whole element: the function
        // starts at the algorithm identifier, which the encrypted OCTET STRING follows.
        ASSERT_EQ(pkcs12_decrypt_content(info.content, info.length, &password, &out), scheme.code) << scheme.name;
        if (scheme.code == 0) {
            EXPECT_EQ(bytesOf(out), plain) << scheme.name;
        }
    }
}

TEST_F(Pkcs12Files, WrongOrMissingPasswordIsReportedAsSuch) {
    for (const Export& e : kReadable) {
        SCOPED_TRACE(e.name);
        const Bytes pfx = folder().read(std::string(e.name) + ".p12");
        // One letter in the other case, an empty password and a trailing space: a reader that
        // folded case or trimmed blanks would accept the first or the last.
        for (const char* wrong : {"correct horse 7", "", "Correct horse 7 "}) {
            cSecureBytes key;
            EXPECT_EQ(extract(pfx, wrong, &key), pkcs12WrongPassword) << wrong;
            EXPECT_EQ(key.length(), 0);
        }
        cSecureBytes key;
        // A missing password gives the same code as a wrong one, so callers cannot tell the two
        // apart by the code.
        EXPECT_EQ(extract(pfx, nullptr, &key), pkcs12WrongPassword);
    }
}

TEST_F(Pkcs12Files, FormsOutsideTheReaderAreRefusedWithTheirCodes) {
    struct Case {
        const char* name;
        int code;
    };
    const Case cases[] = {
        {"rsa-aes", pkcs12Unsupported},          // PBES2 with AES, the current default
        {"rsa-plain-certs", pkcs12Unsupported},  // a CertBag in a plain SafeContents
        {"rsa-sha256-mac", pkcs12BadStructure},  // MACs are HMAC-SHA-1 only
    };
    // The password is right in each case, so the code expected is about the form of the file.
    for (const Case& c : cases) {
        cSecureBytes key;
        EXPECT_EQ(extract(folder().read(std::string(c.name) + ".p12"), kPassword, &key), c.code) << c.name;
        EXPECT_EQ(key.length(), 0);
    }
}

// The PFX without its MacData: SEQUENCE { version, authSafe }, lengths of
// two octets as openssl writes them for files of this size.
Bytes withoutMac(const Bytes& pfx) {
    // The outer header takes bytes 0 to 3 and the version 4 to 6, so the authSafe header starts at
    // 7 with its length in bytes 9 and 10. If these are 0x09 and 0x10, the content is 2320 bytes
    // long and authSafe ends at 7 + 4 + 2320 = 2331.
    const size_t authSafeEnd = 7 + 4 + ((size_t{pfx[9]} << 8) | pfx[10]);
    // The outer length leaves out its own 4-byte header: 2331 - 4 = 2327, written as 0x09 0x17.
    const size_t length = authSafeEnd - 4;
    Bytes out = {0x30, 0x82, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    // Copies from the version up to the end of authSafe, which leaves out the old outer header and
    // the MacData behind.
    out.insert(out.end(), pfx.begin() + 4, pfx.begin() + static_cast<ptrdiff_t>(authSafeEnd));
    return out;
}

TEST_F(Pkcs12Files, MacDataIsOptionalButCheckedWhenPresent) {
    Bytes pfx = folder().read("rsa-legacy.p12");
    // withoutMac depends on this two-byte length form, so it is confirmed before the helper is
    // used.
    ASSERT_EQ(pfx[7], 0x30);
    ASSERT_EQ(pfx[8], 0x82);
    cSecureBytes reference;
    ASSERT_EQ(extract(pfx, kPassword, &reference), 0);
    cSecureBytes key;
    EXPECT_EQ(extract(withoutMac(pfx), kPassword, &key), 0);
    EXPECT_EQ(bytesOf(key), bytesOf(reference));
    // Without a MAC a wrong password still shows, from the padding or the key structure.
    EXPECT_NE(extract(withoutMac(pfx), "not it", &key), 0);

    // With their headers the salt takes 10 bytes and the count 4, so the digest ends 14 bytes
    // before the end of the file and this is its sixth byte from the last.
    pfx[pfx.size() - 20] ^= 0x01;  // inside the stored digest, before salt (8) and iterations (4)
    EXPECT_EQ(extract(pfx, kPassword, &key), pkcs12WrongPassword);
}

TEST_F(Pkcs12Files, VersionOtherThanThreeIsRefused) {
    Bytes pfx = folder().read("rsa-legacy.p12");
    ASSERT_EQ(pfx[4], 0x02);  // SEQUENCE with a two-byte length, then INTEGER 3
    ASSERT_EQ(pfx[6], 0x03);
    // The MAC covers the content of authSafe and not the version, so this change has to be caught
    // by the version check.
    pfx[6] = 0x02;
    cSecureBytes key;
    EXPECT_EQ(extract(pfx, kPassword, &key), pkcs12BadVersion);
}

TEST_F(Pkcs12Files, TruncatedAndDamagedFilesFailCleanly) {
    const Bytes pfx = folder().read("rsa-legacy.p12");
    // Starts with an empty file. Each cut is shorter than the whole, so the outer length promises
    // more bytes than are there.
    for (size_t cut = 0; cut < pfx.size(); cut += 37) {
        cSecureBytes key;
        EXPECT_NE(extract(Bytes(pfx.begin(), pfx.begin() + static_cast<ptrdiff_t>(cut)), kPassword, &key), 0) << cut;
    }
    // The seed is fixed, but the PFX is made anew for each run, so a failing round need not fail
    // again.
    std::mt19937 rng(5);
    for (int round = 0; round < 60; ++round) {
        Bytes damaged = pfx;
        // The mask runs from 1 to 255 and is never 0, so the chosen byte does change.
        damaged[rng() % damaged.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        cSecureBytes key;
        const int rc = extract(damaged, kPassword, &key);
        if (rc == 0) {  // only bytes outside what the MAC covers can change without notice
            cSecureBytes original;
            ASSERT_EQ(extract(pfx, kPassword, &original), 0);
            EXPECT_EQ(bytesOf(key), bytesOf(original));
        }
    }
}

}  // namespace
