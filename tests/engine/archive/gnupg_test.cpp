/*
 * Session key packets are exchanged with the real gpg program in both directions: gpg encrypts a
 * file and extractSessionKey must find the same key that gpg prints for it, then packets built
 * here are listed by gpg. The suite makes one GnuPG home before the first test, and the tests
 * share its directory, so a file name used twice, such as plain.txt, is overwritten. KeyringQuery
 * stands in for the user and supplies the exported secret key when a public-key packet has to be
 * opened.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/archive/tva_key.h"
#include "engine/crypto/ciphers/symalg_registry.h"
#include "engine/crypto/pgp/pgp_packet.h"
#include "tests/engine/archive/archive_fixture.h"
#include "tests/engine/crypto/pgp/gnupg_home.h"
#include "tests/support/regex_text.h"

namespace {

using namespace archive_test;
using pgp_test::GnupgHome;
using Bytes = std::vector<uint8_t>;

// One GnuPG home for the suite, holding the fixture's RSA key (imported and
// exported once); every GnuPG process of it is stopped at the end.
class GnupgArchive : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaves shared_ null, which SetUp reads as the signal to skip and TearDownTestSuite as
        // nothing to clean up.
        if (!pgp_test::gpgAvailable()) return;
        shared_ = new GnupgHome;
        shared_->gpg("--passphrase 'fixture pass' --import '" + pgp_test::fixturePath("pgp_rsa.sec.gpg") + "'");
        // The export keeps the secret key locked with its passphrase, so tests that use this
        // keyring must pass 'fixture pass' as well.
        shared_->gpg("--passphrase 'fixture pass' -o '" + shared_->file("exported.gpg") + "' --export-secret-keys");
        secretKeyring_ = new Bytes(pgp_test::readFile(shared_->file("exported.gpg")));
    }
    static void TearDownTestSuite() {
        if (!shared_) return;
        // The gpg agent outlives the command that started it, so it is stopped while the home and
        // its path still exist; after the delete there would be no path to address it by.
        GnupgHome::run("GNUPGHOME='" + shared_->path() + "' gpgconf --kill all >/dev/null 2>&1");
        delete shared_;
        delete secretKeyring_;
        // A repeated run in the same process calls SetUpTestSuite again, and the null pointers
        // keep it from seeing the deleted objects.
        shared_ = nullptr;
        secretKeyring_ = nullptr;
    }
    void SetUp() override {
        if (!shared_) GTEST_SKIP() << "gpg is not installed";
        ASSERT_TRUE(shared_->ok());
        ASSERT_FALSE(secretKeyring_->empty());
    }

    // gpg with standard error kept: --show-session-key reports there.
    std::string gpgWithStderr(const std::string& arguments) {
        // Loopback mode makes gpg take the passphrase from the command line instead of prompting,
        // and --yes lets an output file be replaced. The arguments go to a shell unescaped, so
        // callers put paths and passphrases in single quotes.
        return GnupgHome::run("gpg --homedir '" + home_.path() + "' --batch --yes --pinentry-mode loopback --no-tty " +
                              arguments + " 2>&1");
    }

    // "algorithm:HEX" as --show-session-key prints it.
    std::string sessionKeyOf(const std::string& message, const std::string& passphrase) {
        // The decrypted text goes to /dev/null because only the report about the key is wanted.
        std::string out =
            gpgWithStderr("--passphrase '" + passphrase + "' --show-session-key -o /dev/null -d '" + message + "'");
        auto match = tessarine::test::regexSearch(out, "session key: '([0-9]+:[0-9A-F]+)'");
        // Without a match the whole gpg output is returned, so the caller's check for the "10:"
        // prefix fails and shows what gpg complained about.
        return match ? *(*match)[1] : out;
    }

    void writeFile(const std::string& name, const Bytes& bytes) {
        FILE* f = std::fopen(home_.file(name).c_str(), "wb");
        // ASSERT macros return from the function they stand in, so this helper must be void, and a
        // failure here does not by itself stop the calling test.
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }

    // The first packet of a message file, header included.
    Bytes firstPacket(const std::string& name) {
        Bytes message = pgp_test::readFile(home_.file(name));
        uint8_t tag = 0, partial = 0;
        int32_t header = 0, body = 0;
        EXPECT_EQ(pgp_read_packet_header(&tag, &header, &body, &partial, message.data(),
                                         static_cast<int32_t>(message.size())),
                  0);
        // The body length excludes the header, so both are added: a 2-byte header with a 13-byte
        // body gives 15 bytes. The encrypted data that follows in the message is left out.
        return Bytes(message.begin(), message.begin() + header + body);
    }

    static GnupgHome* shared_;
    static Bytes* secretKeyring_;
    GnupgHome& home_ = *shared_;
};

GnupgHome* GnupgArchive::shared_ = nullptr;
Bytes* GnupgArchive::secretKeyring_ = nullptr;

// Builds the same text as sessionKeyOf, so that one comparison covers cipher number and key. A
// 32-byte Twofish key gives "10:" and 64 hex digits.
std::string describe(uint8_t algorithm, const cSecureBytes& key) {
    return std::to_string(algorithm) + ":" + pgp_test::hex(key.data(), static_cast<size_t>(key.length()));
}

// Hands out one secret keyring for every key asked for.
class KeyringQuery : public iUserQuery {
public:
    explicit KeyringQuery(Bytes keyring) : keyring_(std::move(keyring)) {}
    // The key identifier is ignored, so picking the fitting key out of the keyring is left to the
    // caller. Requests for a public key are counted too, but answered with 0 and no data.
    int findKey(const uint8_t*, int32_t, bool wantPrivate, cSecureBytes& keyData, int& form, std::string&) override {
        ++lookups;
        if (!wantPrivate) return 0;
        keyData.assign(keyring_.data(), static_cast<int32_t>(keyring_.size()));
        form = tvaKeyOpenPgp;
        return 1;
    }
    int lookups = 0;

private:
    Bytes keyring_;
};

TEST_F(GnupgArchive, PasswordPacketOfGpgSymmetricYieldsItsSessionKey) {
    writeFile("plain.txt", Bytes(100, 'p'));
    gpgWithStderr("--passphrase pw --s2k-digest-algo SHA256 --s2k-count 65536 --cipher-algo TWOFISH -o '" +
                  home_.file("symmetric.gpg") + "' --symmetric '" + home_.file("plain.txt") + "'");
    std::string expected = sessionKeyOf(home_.file("symmetric.gpg"), "pw");
    // 10 is the OpenPGP number of Twofish, so this also confirms that gpg used the requested
    // cipher.
    ASSERT_EQ(expected.rfind("10:", 0), 0u) << expected;

    Bytes packet = firstPacket("symmetric.gpg");
    cSymAlg* cipher = nullptr;
    uint8_t algorithm = 0;
    cSecureBytes key;
    // A password packet needs no key lookup, hence the null query. The null signature leaves out
    // the key check, so the comparison with gpg's own key is what proves the result.
    ASSERT_EQ(extractSessionKey(nullptr, &cipher, packet.data(), static_cast<int32_t>(packet.size()), "pw", nullptr,
                                &algorithm, &key, false, false, nullptr, nullptr),
              0);
    EXPECT_EQ(describe(algorithm, key), expected);
    symalg_release(cipher);
}

TEST_F(GnupgArchive, PublicKeyPacketForAGnupgRsaKeyYieldsItsSessionKey) {
    writeFile("plain.txt", Bytes(100, 'q'));
    // The imported key has no owner trust, and in batch mode gpg would refuse to encrypt to it
    // without the always trust model.
    gpgWithStderr("--trust-model always --cipher-algo TWOFISH -r 'Fixture RSA' -o '" + home_.file("public.gpg") +
                  "' --encrypt '" + home_.file("plain.txt") + "'");
    std::string expected = sessionKeyOf(home_.file("public.gpg"), "fixture pass");
    ASSERT_EQ(expected.rfind("10:", 0), 0u) << expected;

    KeyringQuery query(*secretKeyring_);
    Bytes packet = firstPacket("public.gpg");
    cSymAlg* cipher = nullptr;
    uint8_t algorithm = 0;
    cSecureBytes key;
    ASSERT_EQ(extractSessionKey(&query, &cipher, packet.data(), static_cast<int32_t>(packet.size()), "fixture pass",
                                nullptr, &algorithm, &key, false, false, nullptr, nullptr),
              0);
    EXPECT_EQ(describe(algorithm, key), expected);
    EXPECT_GT(query.lookups, 0);
    symalg_release(cipher);

    // Only the first of the two flags differs from the successful call above, so 55 comes from
    // that flag and not from the packet or the passphrase.
    EXPECT_EQ(extractSessionKey(&query, &cipher, packet.data(), static_cast<int32_t>(packet.size()), "fixture pass",
                                nullptr, &algorithm, &key, true, false, nullptr, nullptr),
              55);
}

TEST_F(GnupgArchive, PacketsWrittenHereParseUnderListPackets) {
    Bytes sessionKey = testKey();
    cSecureBytes block;
    cTVAKey passwordKey;
    passwordKey.password.setText("pw", -1);
    ASSERT_EQ(makePasswordEncryptedSessionKeyPacket(block, sessionKey.data(), 32, passwordKey), 0);
    Bytes recipient = pgp_test::readFile(pgp_test::fixturePath("pgp_rsa.pub.gpg"));
    std::vector<uint8_t> fingerprint;
    // This call appends to the block, so the password packet stays in front and the public-key
    // packet comes second.
    ASSERT_EQ(makePublicKeyEncryptedSessionKeyPacket(block, kTwofish, sessionKey.data(), 32, recipient.data(),
                                                     static_cast<int32_t>(recipient.size()), 2, &fingerprint),
              0);
    EXPECT_EQ(fingerprint.size(), 20u);
    writeFile("keyblock.gpg", Bytes(block.data(), block.data() + block.length()));

    // gpg lists every packet; it only cannot use the archive's own hash id
    // 128 (SHA-256) of the password packet, which it reports as unknown.
    std::string listing = GnupgHome::run("gpg --homedir '" + home_.path() + "' --batch --list-packets '" +
                                         home_.file("keyblock.gpg") + "' 2>&1");
    EXPECT_EQ(listing.find("invalid"), std::string::npos) << listing;
    // The password packet takes 48 bytes: 2 of header, 4 for version, cipher, S2K type and hash, 8
    // of salt, 1 of count, and 33 for the encrypted cipher number and key. The public-key packet
    // must therefore start at offset 48.
    EXPECT_NE(listing.find("off=48 ctb=c1 tag=1"), std::string::npos) << listing;
    EXPECT_NE(listing.find(":symkey enc packet: version 4, cipher 10, aead 0,s2k 3, hash 128, seskey 256 bits"),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find(":pubkey enc packet: version 3, algo 1, keyid 6CF1EA93ED2DDE0A"), std::string::npos)
        << listing;

    // And the public-key packet opens with the fixture's secret key. The key
    // check of an archive signature tells the password packet's garbage key,
    // decoded with the wrong passphrase, from the right one.
    cMemoryFile file;
    cTVArchive archive;
    // The signature must carry a key check made with testKey(), or the search below would refuse
    // the right packet as well.
    createArchive(archive, file, 2);
    KeyringQuery query(*secretKeyring_);
    cSymAlg* cipher = nullptr;
    uint8_t algorithm = 0;
    cSecureBytes key;
    int32_t offset = 0, length = 0;
    ASSERT_EQ(extractSessionKey(&query, &cipher, block.data(), block.length(), "fixture pass", &archive.signature,
                                &algorithm, &key, false, false, &offset, &length),
              0);
    EXPECT_GT(offset, 0);  // found in the second packet
    EXPECT_EQ(Bytes(key.data(), key.data() + key.length()), sessionKey);
    symalg_release(cipher);
}

}  // namespace
