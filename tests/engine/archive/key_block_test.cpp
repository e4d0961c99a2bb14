/*
 * An archive's key block is a row of OpenPGP packets, each holding the session key for one
 * password or public key, and the signature's 20-byte key check tells the right key from a wrong
 * one. The tests build signatures with checkedSignature and blocks with appendPasswordPacket, then
 * search, shorten or edit them. The numeric results 39, 41 and 51 are kept apart because they name
 * different reasons for a failed search. Some expected bytes are computed with libgcrypt, so that
 * the engine is not compared with itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/archive/key_block.h"
#include "engine/archive/key_check.h"
#include "engine/archive/tva_key.h"
#include "engine/archive/tva_result.h"
#include "engine/crypto/ciphers/symalg_registry.h"
#include "engine/crypto/hashes/hash_registry.h"
#include "tests/engine/archive/archive_fixture.h"
#include "tests/engine/archive/gcrypt_reference.h"

namespace {

using namespace archive_test;
using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const cSecureBytes& b) { return Bytes(b.data(), b.data() + b.length()); }

// A signature whose key check was made with the given session key and cipher.
EYE_CATCH_BLOCK checkedSignature(uint8_t algorithm, const Bytes& key, uint8_t flags = 0) {
    // All fields start at zero, so two signatures made with the same arguments are equal, which
    // the removal test relies on.
    EYE_CATCH_BLOCK s{};
    std::memcpy(s.bytes, getArchiveEyeCatch(), 16);
    s.setVersion(2);
    s.setSizeMarker(1);
    s.setFlags(flags);
    s.setBlockSize(16);
    s.setSizeField(68);
    cSymAlg* cipher = nullptr;
    symalg_create(&cipher, algorithm, key.data(), static_cast<int32_t>(key.size()));
    // With false the check is computed and stored in the signature; with true it is only compared,
    // giving 0 or 51. It must come after the setters, because changing a covered field afterwards
    // makes the stored check stale.
    computeKeyCheck(cipher, s, false);
    symalg_release(cipher);
    return s;
}

void appendPasswordPacket(cSecureBytes& block, const char* password, const Bytes& sessionKey,
                          uint8_t namedAlgorithm = kTwofish) {
    cTVAKey key;
    key.password.setText(password, -1);
    // This is only the cipher number written into the packet. It can differ from the cipher behind
    // the signature's check, which the fallback test uses.
    key.sessionAlgorithm = namedAlgorithm;
    ASSERT_EQ(
        makePasswordEncryptedSessionKeyPacket(block, sessionKey.data(), static_cast<int32_t>(sessionKey.size()), key),
        0);
}

TEST(KeyCheck, IsSha1OfTheFirstFortyBytesInTwofishCfb) {
    Bytes key = testKey();
    EYE_CATCH_BLOCK s = checkedSignature(kTwofish, key);
    uint8_t digest[20];
    // The digest is taken after the check was stored and still matches, because the check lies
    // outside the first 40 bytes.
    gcry_md_hash_buffer(GCRY_MD_SHA1, digest, s.bytes, 40);
    // The 20-byte digest is one 16-byte block and 4 bytes more. CFB keeps that length, where CBC
    // would need padding.
    Bytes expected = twofish(key, GCRY_CIPHER_MODE_CFB, Bytes(16, 0), Bytes(digest, digest + 20), false);
    EXPECT_EQ(Bytes(s.keyCheck(), s.keyCheck() + 20), expected);

    cSymAlg* cipher = nullptr;
    symalg_create(&cipher, kTwofish, key.data(), 32);
    EXPECT_EQ(computeKeyCheck(cipher, s, true), 0);
    s.setDataSize(1);  // covered by the check
    EXPECT_EQ(computeKeyCheck(cipher, s, true), 51);
    symalg_release(cipher);
}

TEST(SessionKeySearch, PacketWithTheWrongKeyFailsTheCheckAndTheNextOneIsTried) {
    Bytes right = testKey(), wrong(32, 0x5A);
    EYE_CATCH_BLOCK s = checkedSignature(kTwofish, right);
    cSecureBytes block;
    // The first packet opens with the searched password but holds the wrong key, so only the key
    // check can refuse it. The second holds the right key under another password, and the third is
    // the one to be found.
    appendPasswordPacket(block, "pw", wrong);
    appendPasswordPacket(block, "other", right);
    appendPasswordPacket(block, "pw", right);

    cSymAlg* cipher = nullptr;
    uint8_t algorithm = 0;
    cSecureBytes found;
    int32_t offset = 0, length = 0;
    ASSERT_EQ(extractSessionKey(nullptr, &cipher, block.data(), block.length(), "pw", &s, &algorithm, &found, false,
                                false, &offset, &length),
              0);
    EXPECT_EQ(bytesOf(found), right);
    EXPECT_EQ(algorithm, kTwofish);
    // The found packet ends where the block ends, so it is the third and not the first one, which
    // has the same password.
    EXPECT_EQ(offset + length, block.length());
    symalg_release(cipher);

    EXPECT_EQ(extractSessionKey(nullptr, &cipher, block.data(), block.length(), "nobody", &s, &algorithm, &found, false,
                                false, nullptr, nullptr),
              51);
    // A failed search hands out no cipher, so the caller has nothing to release.
    EXPECT_EQ(cipher, nullptr);
}

TEST(SessionKeySearch, OtherPasswordsPacketsNeverEndTheWalk) {
    // A wrong password decodes to random bytes, now and then naming a known
    // cipher with a key it refuses; the walk must move on, not fail.
    Bytes right = testKey();
    EYE_CATCH_BLOCK s = checkedSignature(kTwofish, right);
    cSecureBytes block;
    // The number of packets makes the rare case likely: if 8 of the 256 values of the decoded
    // first byte named a known cipher, 100 packets would hit one about three times.
    for (int i = 0; i < 100; ++i) appendPasswordPacket(block, ("other" + std::to_string(i)).c_str(), right);
    appendPasswordPacket(block, "pw", right);

    cSymAlg* cipher = nullptr;
    uint8_t algorithm = 0;
    cSecureBytes found;
    ASSERT_EQ(extractSessionKey(nullptr, &cipher, block.data(), block.length(), "pw", &s, &algorithm, &found, false,
                                false, nullptr, nullptr),
              0);
    EXPECT_EQ(bytesOf(found), right);
    symalg_release(cipher);
}

TEST(SessionKeySearch, MisnamedAlgorithmIsFoundThroughTheFallbackList) {
    constexpr uint8_t kAes256 = 9;
    Bytes key = testKey();
    // The check is made with AES-256 while the packet names Twofish. Both take 32-byte keys, so
    // the same key bytes can be tried again under the other cipher.
    EYE_CATCH_BLOCK s = checkedSignature(kAes256, key);
    cSecureBytes block;
    appendPasswordPacket(block, "pw", key, kTwofish);
    cSymAlg* cipher = nullptr;
    uint8_t algorithm = 0;
    cSecureBytes found;
    ASSERT_EQ(extractSessionKey(nullptr, &cipher, block.data(), block.length(), "pw", &s, &algorithm, &found, false,
                                false, nullptr, nullptr),
              0);
    // The reported number is that of the cipher which passed the check, not the one named in the
    // packet. A caller that trusted the packet would decrypt with the wrong cipher.
    EXPECT_EQ(algorithm, kAes256);
    EXPECT_EQ(computeKeyCheck(cipher, s, true), 0);
    symalg_release(cipher);
}

TEST(SessionKeySearch, DamagedAndForeignPacketsEndTheWalk) {
    Bytes key = testKey();
    cSecureBytes block;
    appendPasswordPacket(block, "pw", key);
    cSymAlg* cipher = nullptr;
    cSecureBytes found;
    // Header claims more than the block holds.
    Bytes truncated = bytesOf(block);
    // One missing byte is enough, since the length in the header no longer fits into the block.
    truncated.resize(truncated.size() - 1);
    EXPECT_EQ(extractSessionKey(nullptr, &cipher, truncated.data(), static_cast<int32_t>(truncated.size()), "pw",
                                nullptr, nullptr, &found, false, false, nullptr, nullptr),
              41);
    // 0xCD is the new-format marker 0xC0 plus tag 13, and the length of 1 matches the single body
    // byte. The packet is whole, so 39 is due to its type alone.
    const uint8_t userId[] = {0xCD, 0x01, 'x'};  // tag 13
    EXPECT_EQ(
        extractSessionKey(nullptr, &cipher, userId, 3, "pw", nullptr, nullptr, &found, false, false, nullptr, nullptr),
        39);
}

TEST(KeyBlock, RemovingTheLastPasswordClearsTheFlagAndRenewsTheCheck) {
    Bytes key = testKey();
    EYE_CATCH_BLOCK s = checkedSignature(kTwofish, key, 1);
    cSecureBytes block;
    appendPasswordPacket(block, "one", key);
    appendPasswordPacket(block, "two", key);
    Bytes check(s.keyCheck(), s.keyCheck() + 20);

    ASSERT_EQ(removePasswordPacket(&s, block, "one"), 0);
    // Packet "two" is still there, so the password flag stays set and the signature's check needs
    // no renewal.
    EXPECT_EQ(s.flags() & 1, 1);
    EXPECT_EQ(Bytes(s.keyCheck(), s.keyCheck() + 20), check);
    EXPECT_EQ(removePasswordPacket(&s, block, "one"), TVA_NOT_FOUND);

    // The flag is covered by the key check, so clearing it needs a new check made with the session
    // key. That key is available only from the packet being removed, so it has to be decoded
    // before the packet is dropped.
    ASSERT_EQ(removePasswordPacket(&s, block, "two"), 0);
    EXPECT_EQ(block.length(), 0);
    EXPECT_EQ(s.flags() & 1, 0);
    EXPECT_NE(Bytes(s.keyCheck(), s.keyCheck() + 20), check);
    // Equality with a signature built with flags 0 from the start shows that the same key was used
    // and no other covered field changed.
    EXPECT_EQ(Bytes(s.keyCheck(), s.keyCheck() + 20), [&] {
        EYE_CATCH_BLOCK fresh = checkedSignature(kTwofish, key, 0);
        return Bytes(fresh.keyCheck(), fresh.keyCheck() + 20);
    }());
}

// A wrong password decodes a password packet to some key, often with a
// usable algorithm byte; only the key check keeps it from removing the packet.
TEST(KeyBlock, WrongPasswordNeverRemovesAnotherPasswordsPacket) {
    Bytes key = testKey();
    // The outcome of a wrong password depends on the salt, so a single round could miss the case
    // of a usable algorithm byte.
    for (int round = 0; round < 40; ++round) {
        EYE_CATCH_BLOCK s = checkedSignature(kTwofish, key, 1);
        cSecureBytes block;
        appendPasswordPacket(block, "owner", key);  // a fresh salt each round
        Bytes before = bytesOf(block);
        EXPECT_EQ(removePasswordPacket(&s, block, "intruder"), TVA_NOT_FOUND);
        EXPECT_EQ(bytesOf(block), before);
    }
}

TEST(KeyBlock, PublicKeyPacketsMatchTheirWholeFingerprintOrNone) {
    // A version-3 body with a one-MPI RSA part and no trailing identifier,
    // then one whose fingerprint starts with two zero bytes: as an integer it
    // is written with 18 bytes and must still match all 20.
    Bytes fingerprint(20, 0);
    for (size_t i = 2; i < fingerprint.size(); ++i) fingerprint[i] = static_cast<uint8_t>(0xA0 + i);
    // The body length 13 is made of version 1, key id 8, algorithm 1, MPI bit count 2 and MPI
    // value 1.
    const uint8_t bare[] = {0xC1, 13, 3, 1, 2, 3, 4, 5, 6, 7, 8, 1, 0, 8, 0x99};
    // The second MPI adds 2 bytes of bit count and 18 of value, so the body grows from 13 to 33.
    // The first value byte is 0xA2 with its top bit set, so 18 * 8 = 144 is the exact bit count.
    Bytes withId = {0xC1, 33, 3, 1, 2, 3, 4, 5, 6, 7, 8, 1, 0, 8, 0x99, 0, 18 * 8};
    withId.insert(withId.end(), fingerprint.begin() + 2, fingerprint.end());
    cSecureBytes block;
    block.append(bare, sizeof bare);
    block.append(withId.data(), static_cast<int32_t>(withId.size()));

    EXPECT_TRUE(findPublicKeyPacket(block, fingerprint.data(), 20, false));
    // These 18 bytes are exactly what the packet stores, but a match needs the full 20-byte
    // fingerprint.
    EXPECT_FALSE(findPublicKeyPacket(block, fingerprint.data() + 2, 18, false));
    Bytes other = fingerprint;
    other.back() ^= 1;
    EXPECT_FALSE(findPublicKeyPacket(block, other.data(), 20, false));
    EXPECT_TRUE(findPublicKeyPacket(block, nullptr, 0, false));

    // A null fingerprint matches only a packet without an identifier. It removes the bare one
    // here, and the same search then finds nothing although the other packet remains.
    ASSERT_TRUE(findPublicKeyPacket(block, nullptr, 0, true));
    EXPECT_EQ(bytesOf(block), withId);
    EXPECT_FALSE(findPublicKeyPacket(block, nullptr, 0, false));
    ASSERT_TRUE(findPublicKeyPacket(block, fingerprint.data(), 20, true));
    EXPECT_EQ(block.length(), 0);
}

TEST(KeyBlock, ExtendedBlockIsCutToItsWholePackets) {
    cMemoryFile file;
    cTVArchive archive;
    createArchive(archive, file, 2);
    Bytes key = testKey();
    cSecureBytes block;
    appendPasswordPacket(block, "pw", key);
    int32_t whole = block.length();
    appendPasswordPacket(block, "pw2", key);
    file.bytes.insert(file.bytes.end(), block.data(), block.data() + block.length() - 3);  // last one cut short
    cSecureBytes read;
    // The result is false because of the cut packet, yet the whole packet before it is still
    // delivered, so the password "pw" would keep working.
    EXPECT_FALSE(checkAndUpdateKeyBlock(read, &file, archive.signature, 0));
    EXPECT_EQ(read.length(), whole);
    // The key block starts right behind the 68-byte signature, so this size leaves the first
    // packet and nothing after it.
    file.bytes.resize(68 + static_cast<size_t>(whole));
    EXPECT_TRUE(checkAndUpdateKeyBlock(read, &file, archive.signature, 0));
    EXPECT_EQ(read.length(), whole);
}

TEST(KeyBlock, MainKeyBlockCarriesTheDerivedSessionKey) {
    cTVAKey key;
    key.password.setText("secret", -1);
    // The array includes its terminating zero, so 13 bytes are hashed; the reference hash below
    // must use the same size.
    const uint8_t material[] = "key material";
    cSecureBytes block, sessionKey;
    ASSERT_EQ(prepareKeyBlock(key, material, sizeof material, block, sessionKey), 0);
    ASSERT_EQ(sessionKey.length(), 32);
    uint8_t expected[32];
    gcry_md_hash_buffer(GCRY_MD_SHA256, expected, material, sizeof material);  // simple S2K, one hash
    EXPECT_EQ(bytesOf(sessionKey), Bytes(expected, expected + 32));
    cSymAlg* cipher = nullptr;
    uint8_t algorithm = 0;
    cSecureBytes found;
    ASSERT_EQ(extractSessionKey(nullptr, &cipher, block.data(), block.length(), "secret", nullptr, &algorithm, &found,
                                false, false, nullptr, nullptr),
              0);
    EXPECT_EQ(bytesOf(found), bytesOf(sessionKey));
    symalg_release(cipher);
}

}  // namespace
