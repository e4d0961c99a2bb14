#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "engine/archive/tva_key.h"
#include "engine/archive/tva_result.h"
#include "tests/engine/archive/archive_fs_fixture.h"
#include "tests/engine/crypto/pgp/gnupg_home.h"

using namespace archive_test;

namespace {

// A recipient certificate made by OpenSSL is added to and removed from an
// open archive; the key list shows it while it is there.
TEST(ArchiveRecipients, ACertificateRecipientIsAddedListedAndRemoved) {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
    char pattern[] = "/tmp/tessarine-recipient-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:1024 -nodes -keyout '" + dir +
                           "/key.pem' -outform DER -out '" + dir + "/cert.der' -subj /CN=r -days 2 >/dev/null 2>&1")
                              .c_str()),
              0);
    std::vector<uint8_t> certificate = pgp_test::readFile(dir + "/cert.der");
    std::system(("rm -rf '" + dir + "'").c_str());
    auto length = static_cast<int32_t>(certificate.size());

    cMemoryFile file;
    createStore(file).reset();
    int rc = -1;
    auto store = openStore(file, kPassword, false, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(store->addPublicKeyUser(certificate.data(), length, true), 0);
    EXPECT_EQ(store->addPublicKeyUser(certificate.data(), length, true), TVA_EXISTS);
    EXPECT_EQ(store->addPublicKeyUser(certificate.data(), length, false), 0);  // replaced, not doubled

    uint64_t textLength = 4096;
    std::string text(4096, '\0');
    ASSERT_EQ(store->describeKeys(text.data(), &textLength), 0);
    text.resize(static_cast<size_t>(textLength - 1));
    EXPECT_NE(text.find("Encrypted by Public Key\t<Unknown>\t0000000000000000\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Encrypted by Public Key", text.find("Encrypted by Public Key") + 1), std::string::npos);

    cSecureBytes scratch;
    std::vector<uint8_t> fingerprint, key(32, 1);
    ASSERT_EQ(makePublicKeyEncryptedSessionKeyPacket(scratch, 10, key.data(), 32, certificate.data(), length, 0,
                                                     &fingerprint),
              0);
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

}  // namespace
