/*
 * Tests passwords, the key list, the in-use mark and read-only behaviour of an archive held in
 * memory. Passwords are changed in two ways: by functions that work on the bare channel, and by
 * methods of an open store. Most checks then reopen the same bytes with a given password, so they
 * judge what reached the file and not what the store remembers. The main password sits in the main
 * key block, and added ones go to an extended block that can disappear again.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/archive/archive_keys.h"
#include "engine/archive/tva_result.h"
#include "tests/engine/archive/archive_fs_fixture.h"

using namespace archive_test;

namespace {

// Tries the password on a read-only store that is gone again on return, so it can be called
// between changes, even while another store has the file open.
bool opens(cMemoryFile& file, const char* password) {
    int rc = -1;
    auto store = openStore(file, password, true, &rc);
    return rc == 0;
}

// An archive with one file, closed.
void makeArchive(cMemoryFile& file) {
    auto store = createStore(file);
    iFileObject* f = store->fileSystem->openFileTracked("\\keep", kOpenWrite | kOpenAlways);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(writeAll(*f, bytesOf(3000, 1)));
    store->fileSystem->closeFileTracked(f);
}

// An added password needs an existing one to vouch for it, and either the main or an added
// password will do. The steps build on each other: p2 and p3 are added, p2 becomes p4, then p4 and
// p3 are removed until only the main password is left.
TEST(ArchiveStorage, PasswordsAddedChangedAndRemovedOnTheChannel) {
    cMemoryFile file;
    makeArchive(file);
    EXPECT_EQ(addPassword(&file, "wrong", "p2"), TVA_NOT_FOUND);
    ASSERT_EQ(addPassword(&file, kPassword, "p2"), 0);
    ASSERT_EQ(addPassword(&file, "p2", "p3"), 0);  // the block keeps p2
    int extended = 0;
    EXPECT_EQ(checkPassword(&file, nullptr, "p2", &extended), 0);
    // The flag comes back as 1 because p2 was found in the extended block and not in the main one.
    EXPECT_EQ(extended, 1);
    EXPECT_TRUE(opens(file, "p2"));
    EXPECT_TRUE(opens(file, "p3"));
    EXPECT_TRUE(opens(file, kPassword));

    ASSERT_EQ(changePassword(&file, "p2", "p4"), 0);
    EXPECT_FALSE(opens(file, "p2"));
    EXPECT_TRUE(opens(file, "p4"));
    EXPECT_TRUE(opens(file, "p3"));

    EXPECT_EQ(removePassword(&file, kPassword), TVA_NOT_FOUND);  // the main block's password stays
    ASSERT_EQ(removePassword(&file, "p4"), 0);
    ArchiveKeys keys;
    ASSERT_EQ(readArchiveKeys(&file, keys), 0);
    EXPECT_EQ(keys.signature.flags() & 1, 1);  // p3 is left
    ASSERT_EQ(removePassword(&file, "p3"), 0);
    ASSERT_EQ(readArchiveKeys(&file, keys), 0);
    // Bit 0 of the signature's flags follows the extended passwords. It stays set while p3
    // remains, and removing the last one clears it and takes the extended block down to length 0.
    EXPECT_EQ(keys.signature.flags() & 1, 0);
    EXPECT_EQ(keys.extended.length(), 0);
    EXPECT_FALSE(opens(file, "p3"));

    ASSERT_EQ(changePassword(&file, kPassword, "main2"), 0);
    EXPECT_FALSE(opens(file, kPassword));
    int rc = -1;
    auto store = openStore(file, "main2", false, &rc);
    ASSERT_EQ(rc, 0);
    // Changing the main password must leave the stored files readable, so the content is compared
    // and not just the open result.
    EXPECT_EQ(readAll(*store->fileSystem, "\\keep"), bytesOf(3000, 1));
}

TEST(ArchiveStorage, PasswordsAddedAndRemovedOnTheOpenArchive) {
    cMemoryFile file;
    {
        auto created = createStore(file);
        EXPECT_EQ(created->addPassword(nullptr, "x"), TVA_BAD_STATE);  // no key bytes until reopened
    }
    {
        int rc = -1;
        auto store = openStore(file, kPassword, false, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(store->addPassword(nullptr, kPassword), TVA_EXISTS);
        ASSERT_EQ(store->addPassword(nullptr, "x"), 0);
        ASSERT_EQ(store->addPassword(nullptr, "y"), 0);
        EXPECT_EQ(store->checkPassword("x"), 0);
        EXPECT_TRUE(store->hasExtendedBlock());
        // With a single argument this call removes the password: x no longer checks afterwards,
        // while y is untouched.
        ASSERT_EQ(store->changePasswordExtended("x"), 0);
        EXPECT_NE(store->checkPassword("x"), 0);
        EXPECT_EQ(store->checkPassword("y"), 0);
        // The store is still open, so this shows that the change is in the file already and
        // doesn't wait for the close.
        EXPECT_TRUE(opens(file, "y"));
        EXPECT_EQ(store->changePasswordExtended("nope"), TVA_NOT_FOUND);
    }
    EXPECT_FALSE(opens(file, "x"));
    EXPECT_TRUE(opens(file, "y"));
    EXPECT_TRUE(opens(file, kPassword));
}

TEST(ArchiveStorage, WrongPasswordsAndNonArchivesGiveTheMappedResults) {
    cMemoryFile file;
    makeArchive(file);
    int rc = -1;
    openStore(file, "wrong", false, &rc);
    // A wrong password on a real archive gives 4, while bytes that are no archive at all give 7.
    EXPECT_EQ(rc, 4);
    cMemoryFile other;
    other.bytes.assign(4096, 0x5A);
    openStore(other, kPassword, false, &rc);
    EXPECT_EQ(rc, 7);
}

TEST(ArchiveStorage, KeyListDescribesEveryPasswordPacket) {
    cMemoryFile file;
    makeArchive(file);
    ASSERT_EQ(addPassword(&file, kPassword, "p2"), 0);
    int rc = -1;
    auto store = openStore(file, kPassword, true, &rc);
    ASSERT_EQ(rc, 0);
    int32_t length = 0;
    // Without a buffer the call returns 1 and sets the length needed; the second call fills a
    // buffer of that size.
    EXPECT_EQ(store->describeKeys(nullptr, &length), 1);
    std::string text(static_cast<size_t>(length), '\0');
    ASSERT_EQ(store->describeKeys(text.data(), &length), 0);
    // The reported length counts the terminating zero, which is cut off so that only the text is
    // compared.
    text.resize(static_cast<size_t>(length - 1));
    const std::string line = "Encrypted by Password\tAlgorithm TWOFISH 256 bits, Hash - ";
    ASSERT_EQ(text.find(line), 0u) << text;
    EXPECT_NE(text.find(line, 1), std::string::npos) << text;
    // Two line ends for two passwords, the main one and p2, so no further packet is listed.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_EQ(store->describeKeys(nullptr, nullptr), -1);
    length = 64;
    std::vector<uint8_t> der(64);
    ASSERT_EQ(store->listKeyIdentifiers(der.data(), &length), 0);
    EXPECT_EQ(length, 2);  // an empty SEQUENCE: no recipient keys
    EXPECT_EQ(der[0], 0x30);
}

TEST(ArchiveStorage, InUseMarkReadsBackAndAClearedMarkKeepsTheBlockLength) {
    cMemoryFile file;
    makeArchive(file);
    int rc = -1;
    auto store = openStore(file, kPassword, false, &rc);
    ASSERT_EQ(rc, 0);
    char buffer[512];
    EXPECT_EQ(readArchiveBusiedName(&file, buffer, sizeof buffer), 0);
    EXPECT_EQ(store->setBusiedName(nullptr, 0), TVA_NOT_FOUND);  // nothing to clear
    ASSERT_EQ(store->setBusiedName("alice@host", 10), 0);
    EXPECT_EQ(readArchiveBusiedName(&file, buffer, sizeof buffer), 10);
    EXPECT_STREQ(buffer, "alice@host");
    // A shorter mark over a longer one must read back as 1 character, with nothing left of
    // "alice@host".
    ASSERT_EQ(store->setBusiedName("a", 1), 0);
    EXPECT_EQ(readArchiveBusiedName(&file, buffer, sizeof buffer), 1);
    ASSERT_EQ(store->setBusiedName("bob", 3), 0);
    ArchiveKeys before;
    ASSERT_EQ(readArchiveKeys(&file, before), 0);
    ASSERT_EQ(store->setBusiedName(nullptr, 0), 0);
    ArchiveKeys after;
    ASSERT_EQ(readArchiveKeys(&file, after), 0);
    EXPECT_EQ(after.extended.length(), before.extended.length());
    EXPECT_EQ(readArchiveBusiedName(&file, buffer, sizeof buffer), 0);
    // A mark made of spaces alone reads back as empty, just like a cleared one.
    ASSERT_EQ(store->setBusiedName("   ", 3), 0);
    EXPECT_EQ(readArchiveBusiedName(&file, buffer, sizeof buffer), 0);
    store.reset();
    EXPECT_TRUE(opens(file, kPassword));
}

TEST(ArchiveStorage, AReadOnlyArchiveRefusesEveryChangeAndCreatesNothing) {
    cMemoryFile file;
    makeArchive(file);
    std::vector<uint8_t> original = file.bytes;
    int rc = -1;
    auto store = openStore(file, kPassword, true, &rc);
    ASSERT_EQ(rc, 0);
    iFileSystem& fs = *store->fileSystem;
    // The name doesn't exist, so even the flags that would normally create it must give null. The
    // existing file is tried for writing separately below.
    for (uint32_t flags : {kOpenRead, kOpenRead | kOpenAlways, kOpenWrite, kOpenCreateNew, kOpenCreateAlways})
        EXPECT_EQ(fs.openFileTracked("\\new", flags), nullptr) << flags;
    EXPECT_EQ(fs.openFileTracked("\\keep", kOpenWrite), nullptr);
    EXPECT_EQ(fs.deleteFile("\\keep"), TVA_READ_ONLY);
    EXPECT_EQ(fs.createDirectory("\\d"), TVA_READ_ONLY);
    EXPECT_EQ(fs.rename("\\keep", "\\k2"), TVA_READ_ONLY);
    EXPECT_EQ(fs.setFileTime("\\keep", 5), TVA_READ_ONLY);
    // The mark is refused with TVA_WRITE, while the file system calls above answer TVA_READ_ONLY.
    EXPECT_EQ(store->setBusiedName("me", 2), TVA_WRITE);
    EXPECT_NE(store->addPassword(nullptr, "x"), 0);
    iFileObject* f = fs.openFileTracked("\\keep", kOpenRead);
    ASSERT_NE(f, nullptr);
    int32_t written = 0;
    EXPECT_EQ(f->write("abc", 3, &written), TVA_READ_ONLY);
    EXPECT_EQ(f->setEndOfFile(), TVA_READ_ONLY);
    EXPECT_EQ(fs.closeFileTracked(f), 0);
    EXPECT_EQ(listDirectory(fs, "\\").size(), 1u);
    store.reset();
    // Compared after the store is gone, so a write made while closing would show up too.
    EXPECT_EQ(file.bytes, original);
}

}  // namespace
