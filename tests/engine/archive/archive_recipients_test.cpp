#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/archive/tva_key.h"
#include "engine/archive/tva_result.h"
#include "tests/engine/archive/archive_fs_fixture.h"
#include "tests/engine/crypto/pgp/gnupg_home.h"

using namespace archive_test;

namespace {

using Bytes = std::vector<uint8_t>;

// A self-signed RSA certificate (DER) made by OpenSSL; empty when that fails.
Bytes makeCertificate() {
    char pattern[] = "/tmp/tessarine-recipient-XXXXXX";
    if (!mkdtemp(pattern)) return {};
    const std::string dir = pattern;
    Bytes certificate;
    if (std::system(("openssl req -x509 -newkey rsa:1024 -nodes -keyout '" + dir + "/key.pem' -outform DER -out '" +
                     dir + "/cert.der' -subj /CN=r -days 2 >/dev/null 2>&1")
                        .c_str()) == 0)
        certificate = pgp_test::readFile(dir + "/cert.der");
    std::system(("rm -rf '" + dir + "'").c_str());
    return certificate;
}

// The fingerprint that identifies a certificate recipient in its packet.
Bytes fingerprintOf(const Bytes& certificate) {
    cSecureBytes scratch;
    Bytes fingerprint, key(32, 1);
    EXPECT_EQ(makePublicKeyEncryptedSessionKeyPacket(scratch, 10, key.data(), 32, certificate.data(),
                                                     static_cast<int32_t>(certificate.size()), 0, &fingerprint),
              0);
    return fingerprint;
}

std::string upperHex(const Bytes& bytes) {
    std::string hex;
    char digits[3];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        hex += digits;
    }
    return hex;
}

std::string keyList(cTVArchiveStorage& store) {
    uint64_t textLength = 4096;
    std::string text(4096, '\0');
    EXPECT_EQ(store.describeKeys(text.data(), &textLength), 0);
    text.resize(static_cast<size_t>(textLength - 1));
    return text;
}

// A recipient certificate made by OpenSSL is added to and removed from an
// open archive; the key list shows it while it is there.
TEST(ArchiveRecipients, ACertificateRecipientIsAddedListedAndRemoved) {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
    Bytes certificate = makeCertificate();
    ASSERT_FALSE(certificate.empty());
    auto length = static_cast<int32_t>(certificate.size());
    Bytes fingerprint = fingerprintOf(certificate);

    cMemoryFile file;
    createStore(file).reset();
    int rc = -1;
    auto store = openStore(file, kPassword, false, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(store->addPublicKeyUser(certificate.data(), length, true), 0);
    EXPECT_EQ(store->addPublicKeyUser(certificate.data(), length, true), TVA_EXISTS);
    EXPECT_EQ(store->addPublicKeyUser(certificate.data(), length, false), 0);  // replaced, not doubled

    // Without a host that knows the key, the line names the fingerprint.
    std::string text = keyList(*store);
    EXPECT_NE(text.find("Encrypted by Public Key\t<Unknown>\t" + upperHex(fingerprint) + "\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("Encrypted by Public Key", text.find("Encrypted by Public Key") + 1), std::string::npos);

    auto fingerprintLength = static_cast<int32_t>(fingerprint.size());
    ASSERT_EQ(store->removePKEncSessKey(fingerprint.data(), fingerprintLength), 0);
    EXPECT_EQ(store->removePKEncSessKey(fingerprint.data(), fingerprintLength), TVA_NOT_FOUND);
    store.reset();
    EXPECT_TRUE([&] {
        int again = -1;
        openStore(file, kPassword, true, &again);
        return again == 0;
    }());
}

// Hands out a certificate and its holder's name for the one identifier it knows.
class CertificateQuery : public iUserQuery {
public:
    CertificateQuery(Bytes identifier, Bytes certificate)
        : identifier_(std::move(identifier)), certificate_(std::move(certificate)) {}
    int findKey(const uint8_t* identifier, int32_t length, bool wantPrivate, cSecureBytes& keyData, int&,
                std::string& holderName) override {
        if (wantPrivate || Bytes(identifier, identifier + length) != identifier_) return 0;
        keyData.assign(certificate_.data(), static_cast<int32_t>(certificate_.size()));
        holderName = "Recipient Name";
        return 1;
    }

private:
    Bytes identifier_, certificate_;
};

// The key list of an archive with a password and a certificate recipient
// that the host knows by its fingerprint: one line each, the recipient's
// with its holder, algorithm and size.
TEST(ArchiveRecipients, TheKeyListNamesAKnownRecipientsHolderAndAlgorithm) {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
    Bytes certificate = makeCertificate();
    ASSERT_FALSE(certificate.empty());
    Bytes fingerprint = fingerprintOf(certificate);

    cMemoryFile file;
    createStore(file).reset();
    int rc = -1;
    auto store = openStore(file, kPassword, false, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(store->addPublicKeyUser(certificate.data(), static_cast<int32_t>(certificate.size()), true), 0);
    store.reset();

    CertificateQuery query(fingerprint, certificate);
    cTVArchiveStorage known(&query);
    known.attachChannel(&file);
    ASSERT_EQ(known.openStorage(kPassword, nullptr, true, nullptr, 0, nullptr), 0);
    std::string text = keyList(known);
    EXPECT_EQ(text.rfind("Encrypted by Password\tAlgorithm ", 0), 0u) << text;
    EXPECT_NE(text.find("\t  \nEncrypted by Public Key\tRecipient Name - Algorithm RSA 1024 bits\t" +
                        upperHex(fingerprint) + "\n"),
              std::string::npos)
        << text;
}

}  // namespace
