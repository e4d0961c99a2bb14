/*
 * Checks the password getter that holds a ready text: its defaults, the limits on the text, the
 * lists it borrows, and the wiping of its record on destruction. Construction fills the public
 * password record, the setters add pointers and counts to it, and getPassword offers the text a
 * single time.
 */
#include "engine/container/getters/pwd_get.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "engine/container/engine_status.h"

namespace {

// Also true for a length of 0.
bool allZero(const void* p, size_t n) {
    auto* bytes = static_cast<const uint8_t*>(p);
    return std::all_of(bytes, bytes + n, [](uint8_t b) { return b == 0; });
}

TEST(PwdGetReady, ConstructionDefaults) {
    cPwdGetReady getter("secret");
    EXPECT_EQ(getter.create.keyGeneratorId, TV_DEFAULT_KEY_GENERATOR);
    EXPECT_EQ(getter.storeDataBlock, 0);
    EXPECT_EQ(getter.verifySecondGetter, 0);
    EXPECT_EQ(getter.mainVolumeAccepted, 1);
    EXPECT_EQ(getter.getUserData(), nullptr);
    EXPECT_EQ(getter.password.textLength, 6u);
    EXPECT_STREQ(getter.password.text, "secret");
    // The bytes behind the six letters are zero up to the text limit.
    EXPECT_TRUE(allZero(getter.password.text + 6, TVPasswordRecord::maxTextBytes - 6));
    EXPECT_EQ(getter.password.derivedKeyValid, 0);
}

TEST(PwdGetReady, OffersItsPasswordOnlyOnce) {
    cPwdGetReady getter("pw");
    EXPECT_EQ(getter.getPassword(0), TV_OK);
    // After the first offer each further call reports a wrong password, so a caller that keeps
    // asking gets no second try with the same text.
    EXPECT_EQ(getter.getPassword(1), TV_WRONG_PASSWORD);
    EXPECT_EQ(getter.getPassword(1), TV_WRONG_PASSWORD);
}

TEST(PwdGetReady, LongTextIsCutAt512Bytes) {
    std::string text(600, 'p');
    // Marks the last byte that should survive, so a cut one byte too early would show in the
    // comparison.
    text[511] = 'q';
    cPwdGetReady getter(text.c_str());
    EXPECT_EQ(getter.password.textLength, 512u);
    EXPECT_EQ(std::memcmp(getter.password.text, text.data(), 512), 0);
}

TEST(PwdGetReady, NoTextMeansNoPassword) {
    // A null text is accepted and leaves an empty record.
    cPwdGetReady getter(nullptr);
    EXPECT_EQ(getter.password.text[0], 0);
    EXPECT_EQ(getter.password.textLength, 0u);
}

TEST(PwdGet, SettersStoreTheCallersListsUncopied) {
    cPwdGetReady getter("pw");
    // The arrays hold only null channels, since the test compares addresses and counts and does
    // not use the entries. The lists remain the caller's and must live as long as the getter uses
    // them.
    iChannel* keyFiles[2] = {};
    iChannel* certificates[1] = {};
    iChannel* privateKeys[3] = {};
    int backup = 0;
    getter.setKeyFiles(keyFiles, 2);
    getter.setCertificates(certificates, 1);
    getter.setPrivateKeys(privateKeys, 3);
    getter.setUserData(&backup);
    EXPECT_EQ(getter.password.keyFiles, keyFiles);
    EXPECT_EQ(getter.password.keyFileCount, 2u);
    EXPECT_EQ(getter.password.certificates, certificates);
    EXPECT_EQ(getter.password.certificateCount, 1u);
    EXPECT_EQ(getter.password.privateKeys, privateKeys);
    EXPECT_EQ(getter.password.privateKeyCount, 3u);
    EXPECT_EQ(getter.getUserData(), &backup);
}

// Puts nonzero bytes in the derived key, because a wipe of a field that was zero already would
// prove nothing.
void fillSecrets(cPwdGet& getter) {
    std::memset(getter.password.derivedKey, 0xA5, sizeof getter.password.derivedKey);
    getter.password.derivedKeyValid = 1;
}

// Covers the text, the derived key and the counts, but not the list pointers, which hold no secret
// bytes.
bool secretsWiped(const TVPasswordRecord& record) {
    return allZero(record.text, sizeof record.text) && record.textLength == 0 &&
           allZero(record.derivedKey, sizeof record.derivedKey) && record.derivedKeyValid == 0 &&
           record.keyFileCount == 0 && record.certificateCount == 0 && record.privateKeyCount == 0;
}

TEST(PwdGet, DestructorWipesTheRecord) {
    // Building the object in a local buffer lets the test look at its bytes after the destructor
    // has run. The alignment is needed for placement new.
    alignas(cPwdGetReady) unsigned char storage[sizeof(cPwdGetReady)];
    cPwdGet* getter = new (storage) cPwdGetReady("top secret");
    fillSecrets(*getter);
    iChannel* list[1] = {};
    getter->setKeyFiles(list, 1);
    // Worked out while the object is still alive, since its members must not be named after
    // destruction.
    size_t recordOffset = reinterpret_cast<unsigned char*>(&getter->password) - storage;
    getter->~cPwdGet();
    TVPasswordRecord after;
    // Copies raw bytes into a fresh record instead of reading through the destroyed object.
    std::memcpy(&after, storage + recordOffset, sizeof after);
    EXPECT_TRUE(secretsWiped(after));
}

}  // namespace
