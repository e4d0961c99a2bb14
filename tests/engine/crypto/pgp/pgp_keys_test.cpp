/*
 * Tests how OpenPGP key packets are identified, loaded and searched for. Fixture rings are split
 * into packets whose bodies go to the key functions; key IDs and fingerprints are compared with
 * gpg's listing, loaded keys with the raw header octets. The search tests join two rings, so that
 * a match has to be found behind a foreign key, and compare the pointers returned with places in
 * that joined buffer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "engine/crypto/pgp/pgp_key_node.h"
#include "engine/crypto/pgp/pgp_keys.h"
#include "tests/engine/crypto/pgp/gnupg_home.h"

using namespace pgp_test;

namespace {

using Bytes = std::vector<uint8_t>;

// body points into the ring given to keyPacketsOf, so that ring has to stay alive and unchanged.
struct KeyPacket {
    uint8_t tag;
    const uint8_t* body;
    int32_t length;
};

std::vector<KeyPacket> keyPacketsOf(const Bytes& ring) {
    std::vector<KeyPacket> out;
    int32_t offset = 0;
    while (offset < static_cast<int32_t>(ring.size())) {
        KeyPacket p{};
        if (pgp_next_packet(&p.tag, &p.body, &p.length, ring.data(), static_cast<int32_t>(ring.size()), &offset)) break;
        out.push_back(p);
    }
    return out;
}

// Secret key, public key, secret subkey and public subkey, in this order.
bool isKeyTag(uint8_t tag) { return tag == 5 || tag == 6 || tag == 7 || tag == 14; }

std::string fingerprintOf(const KeyPacket& p) {
    uint8_t digest[20];
    // Version, four octets of creation time and the algorithm come first, so the numbers start at
    // index 6. Only the area of the public ones is measured and hashed, which gives a secret-key
    // packet the same fingerprint as its public counterpart. An error yields an empty string.
    const int32_t area = pgp_mpi_area_length(p.body + 6, p.length - 6, pgp_public_mpi_count(p.body[5]));
    if (area < 0 || pgp_v4_fingerprint(p.body + 1, p.body[5], p.body + 6, area, digest)) return {};
    return pgp_test::hex(digest, 20);
}

std::string keyIdOf(const KeyPacket& p) {
    uint8_t id[8];
    return pgp_public_key_id(p.body, p.length, id) ? std::string() : pgp_test::hex(id, 8);
}

// The "fpr" records of gpg --with-colons, in listing order.
std::vector<std::string> gpgFingerprints(const GnupgHome& home, const std::string& list) {
    // The second --fingerprint makes gpg list the fingerprints of subkeys too.
    std::istringstream lines(home.gpg("--with-colons --fingerprint --fingerprint " + list));
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("fpr:", 0) != 0) continue;
        std::vector<std::string> fields;
        std::istringstream f(line);
        for (std::string field; std::getline(f, field, ':');) fields.push_back(field);
        // The fingerprint is the tenth colon-separated field, index 9; a shorter record is left
        // out.
        if (fields.size() > 9) out.push_back(fields[9]);
    }
    return out;
}

TEST(PgpKeys, KeyIdsAndFingerprintsEqualGnuPg) {
    if (!gpgAvailable()) GTEST_SKIP() << "gpg is not installed";
    GnupgHome home;
    ASSERT_TRUE(home.ok());
    std::vector<std::string> ours;
    for (const char* name : {"pgp_rsa.sec.gpg", "pgp_dsa.sec.gpg", "pgp_clear.sec.gpg"}) {
        home.gpg("--passphrase 'fixture pass' --import '" + fixturePath(name) + "'");
        const Bytes ring = readFile(fixturePath(name));
        for (const KeyPacket& p : keyPacketsOf(ring)) {
            if (!isKeyTag(p.tag)) continue;
            const std::string fpr = fingerprintOf(p);
            ours.push_back(fpr);
            // A version 4 key ID is the last 8 of the 20 fingerprint octets: of 40 hex digits, the
            // 16 from position 24 on.
            EXPECT_EQ(keyIdOf(p), fpr.substr(24)) << name;
        }
    }
    // Fixes the number of key packets in the three rings, so that two empty lists cannot pass as
    // equal.
    ASSERT_EQ(ours.size(), 5u);
    std::vector<std::string> theirs = gpgFingerprints(home, "--list-secret-keys");
    // gpg may list the keys in another order than the fixtures are read, so both sides are sorted.
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs);
}

TEST(PgpKeys, PublicKeysLoadWithTheirHeaderFields) {
    for (const char* name : {"pgp_rsa.pub.gpg", "pgp_dsa.pub.gpg"}) {
        const Bytes ring = readFile(fixturePath(name));
        int loaded = 0;
        for (const KeyPacket& p : keyPacketsOf(ring)) {
            if (p.tag != 6 && p.tag != 14) continue;
            cPKA* key = nullptr;
            ASSERT_EQ(pgp_load_public_key(&key, p.body, p.length), 0) << name;
            EXPECT_EQ(key->algorithm, p.body[5]);
            EXPECT_EQ(key->creationTime,
                      (uint32_t{p.body[1]} << 24) | (p.body[2] << 16) | (p.body[3] << 8) | p.body[4]);
            // 128 bytes, that is 1024-bit keys in both fixtures.
            EXPECT_EQ(key->getKeyBytes(), 128);
            // For RSA the export has the packet's own number format. A public-key body ends with
            // those numbers, so everything from index 6 on has to match.
            if (p.body[5] == 1) {
                int32_t size = 0;
                ASSERT_EQ(key->exportKey(nullptr, &size), 1);
                Bytes mpis(static_cast<size_t>(size));
                ASSERT_EQ(key->exportKey(mpis.data(), &size), 0);
                EXPECT_EQ(mpis, Bytes(p.body + 6, p.body + p.length));
            }
            pka_release(key);
            ++loaded;
        }
        EXPECT_EQ(loaded, 2) << name;
    }
    EXPECT_STREQ(pka_algorithm_name(16), "Elgamal (Encrypt-Only)");
    EXPECT_EQ(pka_algorithm_name(18), nullptr);
}

TEST(PgpKeys, MalformedKeyBodies) {
    const Bytes ring = readFile(fixturePath("pgp_rsa.pub.gpg"));
    const KeyPacket primary = keyPacketsOf(ring).at(0);
    Bytes body(primary.body, primary.body + primary.length);
    uint8_t id[8];
    cPKA* key = nullptr;
    // The same 20-octet cut gives a different code from each function: 38 for the key ID, 50 for
    // loading.
    EXPECT_EQ(pgp_public_key_id(body.data(), 20, id), 38);
    EXPECT_EQ(pgp_load_public_key(&key, body.data(), 20), 50);
    Bytes v5 = body;
    // Index 0 is the version and index 5 the algorithm; each copy changes one of them and leaves
    // the rest valid.
    v5[0] = 5;
    EXPECT_EQ(pgp_public_key_id(v5.data(), static_cast<int32_t>(v5.size()), id), 37);
    Bytes ecc = body;
    ecc[5] = 22;
    EXPECT_EQ(pgp_public_key_id(ecc.data(), static_cast<int32_t>(ecc.size()), id), 48);
    EXPECT_EQ(pgp_load_public_key(&key, ecc.data(), static_cast<int32_t>(ecc.size())), 48);
    EXPECT_EQ(key, nullptr);
    // Version 3: the key id is the low 64 bits of n.
    Bytes v3 = {3, 0, 0, 0, 1, 0, 0, 1, 0x00, 0x48, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x00, 0x02, 3};
    // In v3 two octets of validity stand before the algorithm, so n starts at index 8. Its length
    // 0x0048 is 72 bits, the nine octets 1 to 9, and the low eight are 2 to 9.
    ASSERT_EQ(pgp_public_key_id(v3.data(), static_cast<int32_t>(v3.size()), id), 0);
    EXPECT_EQ(Bytes(id, id + 8), (Bytes{2, 3, 4, 5, 6, 7, 8, 9}));
}

// Holds the RSA ring alone and again behind the DSA ring. primary and subkey point into ring, so
// it must not change after SetUp; inBoth moves such a pointer to the same octet in both by adding
// otherSize.
class KeySearch : public ::testing::Test {
protected:
    void SetUp() override {
        ring = readFile(fixturePath("pgp_rsa.sec.gpg"));
        for (const KeyPacket& p : keyPacketsOf(ring)) {
            if (p.tag == 5) primary = p;
            if (p.tag == 7) subkey = p;
        }
        // Both start with a null body, so this fails if the ring lacks a tag 5 or a tag 7 packet.
        ASSERT_NE(primary.body, nullptr);
        ASSERT_NE(subkey.body, nullptr);
        ASSERT_EQ(pgp_public_key_id(primary.body, primary.length, primaryId), 0);
        ASSERT_EQ(pgp_public_key_id(subkey.body, subkey.length, subkeyId), 0);
        // Another key in front, so that the wanted one is not the first.
        const Bytes other = readFile(fixturePath("pgp_dsa.sec.gpg"));
        both = other;
        both.insert(both.end(), ring.begin(), ring.end());
        otherSize = other.size();
    }
    // Where a packet of the RSA ring lies inside the combined ring.
    const uint8_t* inBoth(const KeyPacket& p) const { return both.data() + otherSize + (p.body - ring.data()); }
    size_t otherSize = 0;
    int32_t size(const Bytes& b) const { return static_cast<int32_t>(b.size()); }

    Bytes ring, both;
    KeyPacket primary{}, subkey{};
    uint8_t primaryId[8], subkeyId[8];
};

TEST_F(KeySearch, FindKeyNodeBuildsTheKeyRecord) {
    pgp_key_node node;
    pgp_key_node_init(&node);
    pgp_key_node* matched = nullptr;
    ASSERT_EQ(pgp_find_key_node(&node, subkeyId, both.data(), size(both), 1, &matched), 0);
    ASSERT_NE(matched, nullptr);
    // A subkey match still fills node with the primary key, and the subkey's own node hangs behind
    // it at next.
    EXPECT_EQ(node.next, matched);
    EXPECT_EQ(std::memcmp(matched->keyId, subkeyId, 8), 0);
    EXPECT_EQ(std::memcmp(node.keyId, primaryId, 8), 0);
    EXPECT_EQ(matched->length, subkey.length);
    ASSERT_NE(node.userIds, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(node.userIds->body), 11), "Fixture RSA");
    EXPECT_NE(node.signatures, nullptr);
    EXPECT_NE(matched->signatures, nullptr);
    // Releases the lists of the first search; the node is then used again without another init.
    pgp_key_node_free(&node);

    ASSERT_EQ(pgp_find_key_node(&node, primaryId, both.data(), size(both), 1, &matched), 0);
    // A match on the primary key is reported as null here, which also shows that the pointer from
    // the search before is cleared.
    EXPECT_EQ(matched, nullptr);
    EXPECT_EQ(node.body, inBoth(primary));

    const uint8_t missing[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(pgp_find_key_node(&node, missing, both.data(), size(both), 1, &matched), 55);
    // With the flag at 0 the search passes over secret keys, so the ID found a moment ago is now
    // missing. The public ring below is found with 0.
    EXPECT_EQ(pgp_find_key_node(&node, primaryId, both.data(), size(both), 0, &matched), 55);
    const Bytes pub = readFile(fixturePath("pgp_rsa.pub.gpg"));
    EXPECT_EQ(pgp_find_key_node(&node, subkeyId, pub.data(), size(pub), 0, &matched), 0);
    EXPECT_NE(matched, nullptr);
    const Bytes garbage = {0x01, 0x02};
    // The first octet, 0x01, lacks bit 7 and so is no packet header, which gives 36 rather than
    // the 55 of a missing key.
    EXPECT_EQ(pgp_find_key_node(&node, subkeyId, garbage.data(), 2, 0, &matched), 36);
    pgp_key_node_free(&node);
    EXPECT_EQ(node.next, nullptr);
}

TEST_F(KeySearch, FindKeyByIdRemembersTheOwnerOfASubkey) {
    pgp_found_key found;
    ASSERT_EQ(pgp_FindKeyByID(&found, subkeyId, both.data(), size(both)), 0);
    EXPECT_EQ(found.subkey.body, inBoth(subkey));
    EXPECT_EQ(found.primary.body, inBoth(primary));
    ASSERT_EQ(pgp_FindKeyByID(&found, primaryId, both.data(), size(both)), 0);
    // found still held the subkey of the call before, so null here means that the search resets
    // it.
    EXPECT_EQ(found.subkey.body, nullptr);
    EXPECT_EQ(found.primary.body, inBoth(primary));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(found.userId.body), 11), "Fixture RSA");
    EXPECT_NE(found.signature.body, nullptr);
    const uint8_t missing[8] = {};
    EXPECT_EQ(pgp_FindKeyByID(&found, missing, both.data(), size(both)), 55);
    // Three octets less cut into the last packet. The ID is missing, so the search does not stop
    // early and reaches the damage: 36, not 55.
    Bytes cut(both.begin(), both.end() - 3);
    // The fixture's packets use old-format headers, whose overrun is 36.
    EXPECT_EQ(pgp_FindKeyByID(&found, missing, cut.data(), size(cut)), 36);
}

}  // namespace
