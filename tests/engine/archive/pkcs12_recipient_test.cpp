/*
 * Makes a throwaway certificate and private key with the openssl command, adds the certificate to
 * a new archive as a user, and opens that archive through a query that hands back the exported key
 * file. The password given at the open has to unlock the key file, so the right one must succeed
 * and a wrong one must fail. Both export forms go through the same steps.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "engine/archive/tva_key.h"
#include "tests/engine/archive/archive_fs_fixture.h"
#include "tests/engine/crypto/pgp/gnupg_home.h"

using namespace archive_test;

namespace {

using Bytes = std::vector<uint8_t>;

// It stands between single quotes in the shell command, so it must not contain one itself.
constexpr char kKeyPassword[] = "pfx password";

// Hands out one PKCS #12 file for every private key asked for.
class Pkcs12Query : public iUserQuery {
public:
    explicit Pkcs12Query(Bytes pfx) : pfx_(std::move(pfx)) {}
    // A request for a public key gets 0 and leaves keyData and form untouched.
    int findKey(const uint8_t*, int32_t, bool wantPrivate, cSecureBytes& keyData, int& form, std::string&) override {
        if (!wantPrivate) return 0;
        keyData.assign(pfx_.data(), static_cast<int32_t>(pfx_.size()));
        form = tvaKeyPkcs12;
        return 1;
    }

private:
    Bytes pfx_;
};

// An OpenSSL key pair: the certificate (DER) and the private key exported
// as PKCS #12 with the given export options.
struct OpenSslRecipient {
    Bytes certificate;
    Bytes pfx;
};

bool makeRecipient(const std::string& exportOptions, OpenSslRecipient& out) {
    // A writable array, because mkdtemp replaces the X letters in place.
    char pattern[] = "/tmp/tessarine-pfx-XXXXXX";
    if (!mkdtemp(pattern)) return false;
    const std::string dir = pattern;
    // The chain stops at the first command that fails, so exit status 0 means that each step
    // worked.
    const std::string commands = "cd '" + dir +
                                 "' && openssl req -x509 -newkey rsa:1024 -nodes -keyout key.pem -out cert.pem "
                                 "-subj /CN=recipient -days 2 && openssl x509 -in cert.pem -outform DER -out cert.der "
                                 "&& openssl pkcs12 -export " +
                                 exportOptions +
                                 " -inkey key.pem -in cert.pem -out key.p12 -passout 'pass:" + kKeyPassword + "'";
    // The parentheses make the redirection cover the whole chain and not just its last command.
    bool made = std::system(("(" + commands + ") >/dev/null 2>&1").c_str()) == 0;
    if (made) {
        out.certificate = pgp_test::readFile(dir + "/cert.der");
        out.pfx = pgp_test::readFile(dir + "/key.p12");
    }
    // Runs after a failed command too, and only once the files have been read into memory.
    std::system(("rm -rf '" + dir + "'").c_str());
    return made;
}

// An archive with an X.509 recipient opens with the recipient's private key
// delivered as a PKCS #12 file, in the legacy and the 3DES export forms.
TEST(Pkcs12Recipient, TheExportedPrivateKeyOpensTheArchive) {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
    for (const char* options : {"-legacy", "-keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1"}) {
        SCOPED_TRACE(options);
        OpenSslRecipient recipient;
        ASSERT_TRUE(makeRecipient(options, recipient));

        cMemoryFile file;
        // Each store is destroyed before the next one attaches to the file, so the open with the
        // key depends on what reached the file's bytes.
        createStore(file).reset();
        int rc = -1;
        auto store = openStore(file, kPassword, false, &rc);
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(store->addPublicKeyUser(recipient.certificate.data(),
                                          static_cast<int32_t>(recipient.certificate.size()), true),
                  0);
        store.reset();

        Pkcs12Query query(recipient.pfx);
        for (const auto& [password, opens] : {std::pair{kKeyPassword, true}, std::pair{"wrong password", false}}) {
            SCOPED_TRACE(password);
            cTVArchiveStorage keyed(&query);
            keyed.attachChannel(&file);
            int result = keyed.openStorage(password, nullptr, true, nullptr, 0, nullptr);
            EXPECT_EQ(result == 0, opens) << result;
        }
    }
}

}  // namespace
