#include <gtest/gtest.h>

#include "engine/container/engine_status.h"
#include "tests/engine/container/header/header_fixture.h"

using namespace header_test;
using namespace qkghost;

namespace {

std::string describe(ITVHeader* header) {
    uint64_t size = 0;
    EXPECT_EQ(header->describeKeySlots(nullptr, &size, nullptr), 1);
    std::string text(size, '\0');
    EXPECT_EQ(header->describeKeySlots(text.data(), &size, nullptr), 0);
    text.resize(size - 1);
    return text;
}

}  // namespace

TEST(TvcHeaderSlots, PasswordsAreAddedChangedAndRemoved) {
    TempFile file(kContainerBytes);
    auto channel = file.channel();
    TVPasswordRecord x = password("X");
    int result = -1;
    auto header = createInFile(file, channel.get(), kFast, &x, &result);
    ASSERT_EQ(result, 0);
    Bytes block;
    ASSERT_EQ(verify(header.get(), password("X"), &block), 0);
    EXPECT_EQ(header->countKeySlots(), 1);
    EXPECT_EQ(describe(header.get()),
              "0) Salt\tLength 1 ( slots 1 )\t\n1) Password based encryption\tLength 144 ( slots 1 )\t\n");

    TVPasswordRecord a = password("X"), b = password("X"), y = password("Y");
    ASSERT_EQ(header->addPassword(&a, &b, &y), 0);
    EXPECT_EQ(header->countKeySlots(), 2);
    TVPasswordRecord wrong = password("W"), z = password("Z");
    EXPECT_EQ(header->addPassword(&wrong, &b, &z), TV_WRONG_PASSWORD);

    TVPasswordRecord oldY = password("Y");
    ASSERT_EQ(header->changePassword(&a, &oldY, &z), 0);
    ASSERT_EQ(header->saveToChannel(channel.get(), 2), 0);
    auto reopened = reopen(channel.get());
    Bytes opened;
    EXPECT_EQ(verify(reopened.get(), password("Y")), TV_WRONG_PASSWORD);
    EXPECT_EQ(verify(reopened.get(), password("Z"), &opened), 0);
    EXPECT_EQ(opened, block);

    TVPasswordRecord removed = password("Z");
    const Bytes before = file.read();
    ASSERT_EQ(reopened->removePassword(&a, &removed), 0);
    EXPECT_EQ(reopened->countKeySlots(), 1);  // the last one: the volume layer refuses to remove it (17)
    ASSERT_EQ(reopened->saveToChannel(channel.get(), 2), 0);
    const Bytes after = file.read();
    EXPECT_EQ(entryType(&after[140], 2), kSlotEmpty);
    EXPECT_NE(Bytes(&after[1536 + 512], &after[1536 + 768]), Bytes(&before[1536 + 512], &before[1536 + 768]));
    auto last = reopen(channel.get());
    EXPECT_EQ(verify(last.get(), password("Z")), TV_WRONG_PASSWORD);
    EXPECT_EQ(verify(last.get(), password("X")), 0);
}

TEST(TvcHeaderSlots, HeaderGrowsWhenSlotsRunOutAndItsTailFollowsTheData) {
    TempFile file(kContainerBytes);
    auto channel = file.channel();
    TVPasswordRecord x = password("X");
    int result = -1;
    auto header = createInFile(file, channel.get(), kFast, &x, &result);
    ASSERT_EQ(result, 0);
    const uint64_t dataEnd = 4096 + 65536 - 4096;  // the data size of a header made at 4096
    // Slot 0 holds the salt and slot 1 "X": eight more fit in the first block.
    for (int i = 0; i < 9; ++i) {
        TVPasswordRecord a = password("X"), b = password("X"), n = password(("p" + std::to_string(i)).c_str());
        ASSERT_EQ(header->addPassword(&a, &b, &n), 0);
        EXPECT_EQ(header->headerLength(), i < 8 ? 4096u : 8192u);
    }
    ASSERT_EQ(header->saveToChannel(channel.get(), 2), 0);
    EXPECT_EQ(file.size(), dataEnd + 4096 + 4096);
    auto reopened = reopen(channel.get());
    EXPECT_EQ(verify(reopened.get(), password("p8")), 0);
    EXPECT_EQ(verify(reopened.get(), password("p3")), 0);
    EXPECT_EQ(reopened->countKeySlots(), 9);  // only the first block's ten entries count
}

TEST(TvcHeaderSlots, BackupFileHoldsTheHeaderAndIsReadBack) {
    TempFile file(kContainerBytes), backup;
    auto channel = file.channel();
    auto backupChannel = backup.channel();
    TVPasswordRecord x = password("X");
    int result = -1;
    auto header = createInFile(file, channel.get(), kFast, &x, &result);
    ASSERT_EQ(result, 0);
    ASSERT_EQ(header->writeKeyBlockBackup(backupChannel.get(), 2), 0);
    const Bytes saved = backup.read();
    ASSERT_EQ(saved.size(), 4096u + 516);
    EXPECT_EQ(get32(saved.data()), 4096u);
    const Bytes container = file.read();
    EXPECT_EQ(Bytes(saved.begin() + 4, saved.begin() + 4100), Bytes(container.begin(), container.begin() + 4096));
    EXPECT_EQ(Bytes(saved.begin() + 4100, saved.end()), Bytes(saved.begin() + 4, saved.begin() + 516));

    // The container's header is lost; the backup still opens it.
    file.write(Bytes(4096, 0), 0);
    std::unique_ptr<ITVHeader> fromBackup(readDBFromKeyBlockBackup(channel.get(), backupChannel.get()));
    ASSERT_TRUE(fromBackup);
    EXPECT_EQ(verify(fromBackup.get(), password("X")), 0);

    // A file one byte off the backup's shape is read as a container instead.
    backup.write(Bytes{0}, saved.size());
    std::unique_ptr<ITVHeader> notBackup(readDBFromKeyBlockBackup(channel.get(), backupChannel.get()));
    ASSERT_TRUE(notBackup);
    EXPECT_TRUE(notBackup->isHeaderDamaged());
}

TEST(TvcHeaderSlots, WipeOverwritesTheHeaderAndCutsTheFile) {
    TempFile file(kContainerBytes + 10000);
    auto channel = file.channel();
    TVPasswordRecord x = password("X");
    int result = -1;
    auto header = createInFile(file, channel.get(), kFast, &x, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(file.size(), 4096u + 73728);  // cut at the end of the data region
    const Bytes before = file.read();
    ASSERT_EQ(header->wipeHeader(), 0);
    const Bytes after = file.read();
    EXPECT_EQ(after.size(), before.size());
    EXPECT_NE(Bytes(after.begin(), after.begin() + 4096), Bytes(before.begin(), before.begin() + 4096));
    TVVolumeInfo info{};
    EXPECT_EQ(probe(channel.get(), &info), TV_NOT_RECOGNISED);
}

TEST(TvcHeaderSlots, DescriptionAndKnownDataBlockWorkOnPlainAndEncryptedHeaders) {
    TempFile file(kContainerBytes);
    auto channel = file.channel();
    fillSeedPool();
    QKGHOST_Header header;
    TVPasswordRecord x = password("X");
    ASSERT_EQ(header.initHeaderDefault(kAes, kXts, file.size(), "old", &x), 0);
    drainSeedPool();
    EXPECT_EQ(get16(header.primaryImage() + 54), 4);
    EXPECT_EQ(get32(header.primaryImage() + 58), 3u);
    EXPECT_EQ(get16(header.primaryImage() + 56), 0);
    Bytes block;
    ASSERT_EQ(verify(&header, password("X"), &block), 0);

    EXPECT_EQ(header.setDescription("renamed volume", block.data(), 89), TV_MISSING_ARGUMENT);
    ASSERT_EQ(header.setDescription("A description longer than twenty-one units", block.data(), block.size()), 0);
    ASSERT_EQ(header.encryptHeaderWithDataBlock(block.data(), block.size()), 0);
    ASSERT_EQ(header.setDescription("renamed", block.data(), block.size()), 0);
    ASSERT_EQ(header.saveToChannel(channel.get(), 2), 0);

    auto reopened = reopen(channel.get());
    ASSERT_TRUE(reopened->isHeaderDamaged());
    ASSERT_EQ(reopened->decryptHeaderWithDataBlock(block.data(), block.size()), 0);
    TVVolumeInfo info{};
    reopened->getVolumeInfo(&info);
    EXPECT_STREQ(info.description, "renamed");

    CipherBase* cipher = nullptr;
    CipherKeyContext* key = nullptr;
    EXPECT_EQ(reopened->decodeKeyFromDataBlock(block.data(), 89, &info, &key, &cipher), TV_MISSING_ARGUMENT);
    ASSERT_EQ(reopened->decodeKeyFromDataBlock(block.data(), block.size(), &info, &key, &cipher), 0);
    EXPECT_EQ(info.dataOffset, 4096u);
    EXPECT_EQ(info.sectorNumberPlusOne, 1);
    cipher->releaseKey(key);
    delete cipher;
    extent_list_free(info.extents);
}

TEST(TvcHeaderSlots, ShortBackupWritesNoTail) {
    TempFile file(kContainerBytes), backup;
    auto channel = file.channel();
    TVPasswordRecord x = password("X");
    int result = -1;
    auto header = createInFile(file, channel.get(), kFast, &x, &result);
    ASSERT_EQ(result, 0);
    const Bytes container = file.read();
    Bytes saved(4, 0);
    put32(saved.data(), 1000);
    saved.insert(saved.end(), container.begin(), container.begin() + 1000);
    saved.insert(saved.end(), container.begin(), container.begin() + 512);
    backup.write(saved, 0);
    auto backupChannel = backup.channel();
    std::unique_ptr<ITVHeader> fromBackup(readDBFromKeyBlockBackup(channel.get(), backupChannel.get()));
    ASSERT_TRUE(fromBackup);
    EXPECT_EQ(static_cast<QKGHOST_Header&>(*fromBackup).headerLength(), 1000u);
    EXPECT_EQ(fromBackup->countKeySlots(), 1);  // the table lies in the first 652 bytes
    ASSERT_EQ(fromBackup->saveToChannel(channel.get(), 2), 0);
    EXPECT_EQ(file.size(), kContainerBytes);
}
