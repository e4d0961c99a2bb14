/*
 * Creates containers with different header versions, ciphers, modes and hashes and checks which
 * passwords and key files open them. A table pairs each header shape with the slot layout and
 * block length to expect, and one loop takes every row through creation, a look at the raw file,
 * reopening and key decoding. The other tests cover a password that is always refused and the part
 * key files play in an opening.
 */
#include <gtest/gtest.h>

#include "engine/container/engine_status.h"
#include "tests/engine/container/header/header_fixture.h"

using namespace header_test;
using namespace qkghost;

namespace {

struct Opening {
    const char* name;
    HeaderShape shape;
    // Zero means the length is not checked, as in the last row.
    uint8_t usedLength;     // first byte of the data block
    uint16_t slotLength;    // content size of the password slot
    uint32_t passwordSlot;  // where a new header puts it
};

// Version 5 rows expect the password in slot 1, version 4 rows in slot 0. In version 5 the block
// length follows the mode: 90 bytes for XTS and LRW, 58 for CBC.
const Opening kOpenings[] = {
    {"v5 AES XTS SHA-256", {5, kAes, kXts, 128, 256}, 90, 144, 1},
    {"v5 AES CBC SHA-256", {5, kAes, kCbc, 128, 256}, 58, 144, 1},
    {"v5 AES LRW Whirlpool", {5, kAes, kLrw, 129, 256}, 90, 176, 1},
    {"v5 0xE6 XTS SHA-1", {5, 0xE6, kXts, 2, 16384}, 90, 144, 1},
    {"v4 AES XTS SHA-256", {4, kAes, kXts, 128, 256}, 90, 152, 0},
    {"v4 0xCA CBC SHA-512", {4, 0xCA, kCbc, 10, 0}, 0, 152, 0},
};

}  // namespace

TEST(TvcHeaderOpen, EachFormOpensWithItsPasswordOnly) {
    for (const Opening& o : kOpenings) {
        SCOPED_TRACE(o.name);
        TempFile file(kContainerBytes);
        auto channel = file.channel();
        TVPasswordRecord record = password("correct horse");
        int result = -1;
        auto made = createInFile(file, channel.get(), o.shape, &record, &result);
        ASSERT_EQ(result, 0);
        const Bytes image = file.read();
        // The slot table is read from byte 140 of the file itself, so this checks what was stored
        // and not what the header object reports.
        EXPECT_EQ(entryType(&image[140], o.passwordSlot), kSlotPassword);
        EXPECT_EQ(entryLength(&image[140], o.passwordSlot), o.slotLength);

        auto header = reopen(channel.get());
        ASSERT_TRUE(header);
        Bytes block;
        ASSERT_EQ(verify(header.get(), password("correct horse"), &block), 0);
        if (o.usedLength) {
            EXPECT_EQ(block[0], o.usedLength);
        }
        EXPECT_EQ(block[1], o.shape.hashId);
        EXPECT_EQ(verify(header.get(), password("correct horsE")), TV_WRONG_PASSWORD);
        EXPECT_EQ(verify(header.get(), password("")), TV_WRONG_PASSWORD);

        TVPasswordRecord again = password("correct horse");
        TVVolumeInfo info{};
        CipherBase* cipher = nullptr;
        CipherKeyContext* key = nullptr;
        // Besides checking the password, decodeKey hands over a cipher and a key that the caller
        // must release.
        ASSERT_EQ(header->decodeKey(&again, &info, &key, &cipher, nullptr), 0);
        ASSERT_TRUE(cipher && key);
        EXPECT_EQ(cipher->info().containerId, o.shape.cipherId);
        EXPECT_EQ(cipher->mode(), o.shape.mode);
        // The key is released through its cipher, so the cipher has to be deleted last.
        cipher->releaseKey(key);
        delete cipher;
        extent_list_free(info.extents);
    }
}

TEST(TvcHeaderOpen, TheTestPasswordIsRefusedEvenWhenItIsTheRealOne) {
    TempFile file(kContainerBytes);
    auto channel = file.channel();
    TVPasswordRecord record = password("QK#selfT8");
    int result = -1;
    auto made = createInFile(file, channel.get(), {5, kAes, kXts, 128, 256}, &record, &result);
    ASSERT_EQ(result, 0);
    // Creation accepts this text and stores a slot for it, yet the check refuses it, so the
    // refusal comes from the text itself.
    EXPECT_EQ(verify(made.get(), password("QK#selfT8")), TV_WRONG_PASSWORD);
}

TEST(TvcHeaderOpen, KeyFilesCountInEitherOrderAndNeverFallBack) {
    TempFile keyA, keyB, container(kContainerBytes);
    keyA.write(Bytes(3000, 0xA5), 0);
    keyB.write(Bytes{1, 2, 3}, 0);
    auto a = keyA.channel(true), b = keyB.channel(true);
    auto channel = container.channel();
    iChannel* both[] = {a.get(), b.get()};
    TVPasswordRecord record = password("pw");
    record.keyFiles = both;
    record.keyFileCount = 2;
    int result = -1;
    auto made = createInFile(container, channel.get(), {5, kAes, kXts, 128, 256}, &record, &result);
    ASSERT_EQ(result, 0);

    auto header = reopen(channel.get());
    iChannel* reversed[] = {b.get(), a.get()};
    iChannel* onlyA[] = {a.get()};
    UnreadableChannel gone;
    iChannel* withGone[] = {a.get(), &gone};
    struct Case {
        iChannel** files;
        uint32_t count;
        int expected;
    } cases[] = {{reversed, 2, 0},
                 {both, 2, 0},
                 {onlyA, 1, TV_WRONG_PASSWORD},
                 {nullptr, 0, TV_WRONG_PASSWORD},
                 {withGone, 2, TV_CHANNEL_ERROR}};
    // The password is right in each case, so the result depends on the files alone. Leaving out
    // one file or both counts as a wrong password, while an unreadable file is a channel error
    // even though the other can be read.
    for (const Case& c : cases) {
        TVPasswordRecord attempt = password("pw");
        attempt.keyFiles = c.files;
        attempt.keyFileCount = c.count;
        EXPECT_EQ(verify(header.get(), attempt), c.expected);
    }

    // A version-4 header has no place for key files: refused, not ignored.
    TempFile old(kContainerBytes);
    auto oldChannel = old.channel();
    TVPasswordRecord withFiles = password("pw");
    withFiles.keyFiles = both;
    withFiles.keyFileCount = 2;
    auto refused = createInFile(old, oldChannel.get(), {4, kAes, kXts, 128, 256}, &withFiles, &result);
    // The key files alone cause this failure: the same shape in the same file succeeds below
    // without them.
    EXPECT_EQ(result, TV_MISSING_ARGUMENT);
    TVPasswordRecord plain = password("pw");
    auto v4 = createInFile(old, oldChannel.get(), {4, kAes, kXts, 128, 256}, &plain, &result);
    ASSERT_EQ(result, 0);
    // Opening refuses key files as well, although the password is right, as the next check shows.
    EXPECT_EQ(verify(v4.get(), withFiles), TV_MISSING_ARGUMENT);
    EXPECT_EQ(verify(v4.get(), password("pw")), 0);
}
