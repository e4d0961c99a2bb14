/*
 * Checks session-key recovery, secret-key unlocking and password packets against GnuPG itself. The
 * suite setup lets gpg import the fixture keys, export them as one secret ring and encrypt the
 * same message in three ways; the tests then split those files into packets and hand the packet
 * bodies to the engine. What gpg reports as the session key is the expected value, and in the last
 * test the roles turn: gpg has to open a message that carries a packet built here.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/crypto/pgp/pgp_keys.h"
#include "engine/crypto/pgp/pgp_packet.h"
#include "engine/crypto/pgp/pgp_secret_key.h"
#include "engine/crypto/pgp/pgp_session_key.h"
#include "engine/crypto/pgp/pgp_skesk.h"
#include "tests/engine/crypto/pgp/gnupg_home.h"

using namespace pgp_test;

namespace {

using Bytes = std::vector<uint8_t>;

const char kKeyPassphrase[] = "fixture pass";
const char kMessage[] = "a message for GnuPG\n";

// A view into the buffer given to packetsOf, which has to outlive it: body is a pointer, not a
// copy. A negative length marks an indeterminate one.
struct Packet {
    uint8_t tag;
    const uint8_t* body;
    int32_t length;
    int32_t end;  // offset behind the packet
};

std::vector<Packet> packetsOf(const Bytes& data) {
    std::vector<Packet> out;
    int32_t offset = 0;
    while (offset < static_cast<int32_t>(data.size())) {
        Packet p{};
        // A read error ends the walk without a report, so the tests check counts or algorithm
        // lists to notice packets that were not reached.
        if (pgp_next_packet(&p.tag, &p.body, &p.length, data.data(), static_cast<int32_t>(data.size()), &offset)) break;
        p.end = offset;
        out.push_back(p);
        // An indeterminate length leaves the offset at the packet's start, so going on would read
        // the same packet forever.
        if (p.length < 0) break;
    }
    return out;
}

// "algorithm:hex key" as gpg --show-session-key reports it.
struct SessionKey {
    int algorithm = -1;
    std::string key;
};

// Takes the first SESSION_KEY line, so "[GNUPG:] SESSION_KEY 9:AB12" gives algorithm 9 and key
// "AB12". Without such a line the algorithm stays -1 and the key empty, which the callers' first
// assertion catches.
SessionKey parseSessionKey(const std::string& status) {
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        const std::string prefix = "[GNUPG:] SESSION_KEY ";
        if (line.rfind(prefix, 0) != 0) continue;
        const std::string value = line.substr(prefix.size());
        const size_t colon = value.find(':');
        return {std::stoi(value.substr(0, colon)), value.substr(colon + 1)};
    }
    return {};
}

// One GnuPG home for the whole suite: the fixture keys imported and exported
// again (protected with a small S2K count so that unlocking is quick), and
// messages encrypted to them and to passwords.
class GnupgSessions : public ::testing::Test {
protected:
    // Returns early without gpg or a home; SetUp then turns that into a skip or a failure for each
    // test. The order matters: gpg-agent.conf has to exist before the first gpg call starts the
    // agent, and the import has to come before the export and the encryption to those keys.
    static void SetUpTestSuite() {
        if (!gpgAvailable()) return;
        home = std::make_unique<GnupgHome>();
        if (!home->ok()) return;
        home->writeFile("gpg-agent.conf", "s2k-count 65536\n");
        home->writeFile("message", kMessage);
        const std::string pass = std::string("--passphrase '") + kKeyPassphrase + "' ";
        home->gpg(pass + "--import '" + fixturePath("pgp_rsa.sec.gpg") + "' '" + fixturePath("pgp_dsa.sec.gpg") + "'");
        home->gpg(pass + "-o '" + home->file("secret.gpg") + "' --export-secret-keys");
        home->gpg("--trust-model always -r 'Fixture RSA' -r 'Fixture DSA' -o '" + home->file("public.msg") +
                  "' --encrypt '" + home->file("message") + "'");
        home->gpg(
            "--passphrase 'sym pass' --s2k-mode 3 --s2k-count 65536 --s2k-digest-algo SHA256 "
            "--cipher-algo AES256 -o '" +
            home->file("password.msg") + "' --symmetric '" + home->file("message") + "'");
        // Both options together give a message that either the RSA key or the password opens, so
        // its password packet stands beside a public-key one.
        home->gpg(
            "--trust-model always -r 'Fixture RSA' --passphrase 'sym pass' --s2k-mode 3 --s2k-count 65536 "
            "--s2k-digest-algo SHA1 -o '" +
            home->file("both.msg") + "' --symmetric --encrypt '" + home->file("message") + "'");
        secretRing = readFile(home->file("secret.gpg"));
    }
    // Destroys the home here, which stops its agent and removes the folder, rather than at static
    // destruction.
    static void TearDownTestSuite() { home.reset(); }

    void SetUp() override {
        if (!gpgAvailable()) GTEST_SKIP() << "gpg is not installed";
        ASSERT_TRUE(home && home->ok());
        ASSERT_FALSE(secretRing.empty()) << "gpg did not export the fixture keys";
    }

    // The status lines go to descriptor 1, the only output that gpg() captures, while -o keeps the
    // decrypted text out of them. --yes lets each call overwrite the "out" file of the one before.
    static SessionKey gnupgSessionKey(const std::string& message, const std::string& passphrase) {
        return parseSessionKey(home->gpg("--passphrase '" + passphrase + "' --status-fd 1 --show-session-key -o '" +
                                         home->file("out") + "' --yes --decrypt '" + home->file(message) + "'"));
    }

    static inline std::unique_ptr<GnupgHome> home;
    static inline Bytes secretRing;
};

struct Recovered {
    int rc;
    uint8_t algorithm;
    Bytes key;
};

// Calls the function twice: with a null buffer it answers 1 and the size needed, then it fills a
// buffer of that size. Another code from the first call is returned as it is, with an empty key.
Recovered pkeskDecrypt(const Packet& pkesk, const uint8_t* keyData, int32_t keyLength, const char* passphrase) {
    Recovered r{};
    int32_t capacity = 0;
    r.rc =
        pgp_pkesk_decrypt(&r.algorithm, nullptr, &capacity, pkesk.body, pkesk.length, keyData, keyLength, passphrase);
    if (r.rc != 1) return r;
    r.key.resize(static_cast<size_t>(capacity));
    r.rc = pgp_pkesk_decrypt(&r.algorithm, r.key.data(), &capacity, pkesk.body, pkesk.length, keyData, keyLength,
                             passphrase);
    return r;
}

TEST_F(GnupgSessions, PkeskSessionKeysEqualGnuPg) {
    const SessionKey expected = gnupgSessionKey("public.msg", kKeyPassphrase);
    // 64 hex digits are a 32-byte key; an empty key from a failed gpg call stops the test here.
    ASSERT_EQ(expected.key.size(), 64u);
    const Bytes message = readFile(home->file("public.msg"));
    std::vector<int> algorithms;
    const int32_t ringLength = static_cast<int32_t>(secretRing.size());
    for (const Packet& p : packetsOf(message)) {
        if (p.tag != 1) continue;
        // The body starts with a version octet and the eight octets of the recipient's key ID, so
        // the algorithm is at index 9 and the ID compared below at index 1.
        algorithms.push_back(p.body[9]);
        const Recovered r = pkeskDecrypt(p, secretRing.data(), ringLength, kKeyPassphrase);
        ASSERT_EQ(r.rc, 0) << "algorithm " << int(p.body[9]);
        EXPECT_EQ(r.algorithm, expected.algorithm);
        EXPECT_EQ(pgp_test::hex(r.key.data(), r.key.size()), expected.key);
        EXPECT_EQ(pkeskDecrypt(p, secretRing.data(), ringLength, "wrong pass").rc, 51);

        // The recipient's own secret-key packet body serves as well.
        for (const Packet& k : packetsOf(secretRing)) {
            uint8_t id[8];
            if (k.tag != 7 || pgp_public_key_id(k.body, k.length, id) || !std::equal(id, id + 8, p.body + 1)) continue;
            EXPECT_EQ(pgp_test::hex(pkeskDecrypt(p, k.body, k.length, kKeyPassphrase).key.data(), 32), expected.key);
        }
        // Without a place for the size the call cannot even answer a size query, and gives 30.
        uint8_t algorithm = 0;
        EXPECT_EQ(pgp_pkesk_decrypt(&algorithm, nullptr, nullptr, p.body, p.length, secretRing.data(), ringLength,
                                    kKeyPassphrase),
                  30);
        // A ring that lacks the recipient's key gives 55, distinct from the 51 of a wrong
        // passphrase.
        const Bytes other = readFile(fixturePath("pgp_clear.sec.gpg"));
        EXPECT_EQ(pkeskDecrypt(p, other.data(), static_cast<int32_t>(other.size()), kKeyPassphrase).rc, 55);
    }
    // One packet for each -r option, in that order: 1 is RSA, 16 is Elgamal, the encryption subkey
    // of the DSA key.
    EXPECT_EQ(algorithms, (std::vector<int>{1, 16}));
}

TEST_F(GnupgSessions, ExportedSecretKeysUnlockWithTheirPassphrase) {
    int unlocked = 0;
    for (const Packet& p : packetsOf(secretRing)) {
        // Tag 5 is a secret key, tag 7 a secret subkey; user IDs and signatures in the ring are
        // passed over.
        if (p.tag != 5 && p.tag != 7) continue;
        cPKA* key = nullptr;
        ASSERT_EQ(pgp_unlock_secret_key(&key, p.body, p.length, kKeyPassphrase), 0);
        EXPECT_EQ(key->algorithm, p.body[5]);
        // The unlocked private key is the one whose public half the packet carries.
        cPKA* publicKey = nullptr;
        ASSERT_EQ(pgp_load_public_key(&publicKey, p.body, p.length), 0);
        uint8_t ours[20], theirs[20];
        int32_t n = 20, m = 20;
        ASSERT_EQ(pka_public_key_fingerprint(key, ours, &n), 0);
        ASSERT_EQ(pka_key_fingerprint(publicKey, theirs, &m, 0), 0);
        EXPECT_EQ(pgp_test::hex(ours, 20), pgp_test::hex(theirs, 20));
        pka_release(publicKey);
        pka_release(key);
        // Only the case of the last letter differs. key still holds the released pointer, so the
        // null check after it shows that a failed unlock clears the output.
        EXPECT_EQ(pgp_unlock_secret_key(&key, p.body, p.length, "fixture pasS"), 51);
        EXPECT_EQ(key, nullptr);
        EXPECT_EQ(pgp_unlock_secret_key(&key, p.body, p.length, nullptr), 51);
        ++unlocked;
    }
    // A primary key and a subkey from each of the two fixtures.
    EXPECT_EQ(unlocked, 4);
}

// The same size query and second call as pkeskDecrypt, with a password in place of key data.
Recovered skeskRead(const Packet& p, const char* password) {
    Recovered r{};
    int32_t capacity = 0;
    r.rc = pgp_skesk_session_key(&r.algorithm, nullptr, &capacity, p.body, p.length, password);
    if (r.rc != 1) return r;
    r.key.resize(static_cast<size_t>(capacity));
    r.rc = pgp_skesk_session_key(&r.algorithm, r.key.data(), &capacity, p.body, p.length, password);
    return r;
}

TEST_F(GnupgSessions, SkeskSessionKeysEqualGnuPg) {
    for (const char* name : {"password.msg", "both.msg"}) {
        const SessionKey expected = gnupgSessionKey(name, "sym pass");
        ASSERT_GE(expected.algorithm, 0) << name;
        const Bytes message = readFile(home->file(name));
        int found = 0;
        for (const Packet& p : packetsOf(message)) {
            if (p.tag != 3) continue;
            ++found;
            const Recovered r = skeskRead(p, "sym pass");
            ASSERT_EQ(r.rc, 0) << name;
            EXPECT_EQ(r.algorithm, expected.algorithm) << name;
            EXPECT_EQ(pgp_test::hex(r.key.data(), r.key.size()), expected.key) << name;
        }
        // Without this count a message in which no tag 3 packet was found would pass unchecked.
        EXPECT_EQ(found, 1) << name;
    }
}

// The encrypted data cannot change, so the new packet has to carry the session key that GnuPG
// chose, wrapped under another password. That key is first recovered from gpg's own report.
TEST_F(GnupgSessions, GnuPgOpensAMessageWithOurSkesk) {
    const SessionKey session = gnupgSessionKey("password.msg", "sym pass");
    // 9 is AES256, as the setup asked for, hence the key length of 32 below.
    ASSERT_EQ(session.algorithm, 9);
    Bytes key;
    for (size_t i = 0; i < session.key.size(); i += 2)
        key.push_back(static_cast<uint8_t>(std::stoi(session.key.substr(i, 2), nullptr, 16)));

    const uint8_t salt[8] = {1, 1, 2, 3, 5, 8, 13, 21};
    int32_t bodyLength = 0;
    ASSERT_EQ(pgp_build_skesk(nullptr, &bodyLength, 9, key.data(), 32, 7, "our pass", 8, salt, 65536), 1);
    Bytes body(static_cast<size_t>(bodyLength));
    ASSERT_EQ(pgp_build_skesk(body.data(), &bodyLength, 9, key.data(), 32, 7, "our pass", 8, salt, 65536), 0);
    int32_t packetLength = 0;
    ASSERT_EQ(pgp_write_packet_header(nullptr, &packetLength, 3, body.data(), bodyLength, 0, 0), 1);
    Bytes packet(static_cast<size_t>(packetLength));
    ASSERT_EQ(pgp_write_packet_header(packet.data(), &packetLength, 3, body.data(), bodyLength, 0, 0), 0);

    // Our password packet in front of GnuPG's encrypted data.
    const Bytes original = readFile(home->file("password.msg"));
    const std::vector<Packet> packets = packetsOf(original);
    // The splice cuts at the end of packet 0, so that has to be GnuPG's password packet. With it
    // gone, only the new packet can lead to the session key.
    ASSERT_EQ(packets.at(0).tag, 3);
    Bytes message = packet;
    message.insert(message.end(), original.begin() + packets[0].end, original.end());
    home->writeFile("ours.msg", std::string(message.begin(), message.end()));
    home->gpg("--passphrase 'our pass' -o '" + home->file("ours.out") + "' --yes --decrypt '" + home->file("ours.msg") +
              "'");
    // gpg's exit status is not looked at: if it fails to decrypt, no output file appears, the read
    // is empty and the comparison fails.
    const Bytes plain = readFile(home->file("ours.out"));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), kMessage);
}

}  // namespace
