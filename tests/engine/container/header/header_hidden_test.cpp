/*
 * Builds containers in temporary files, changes their headers, and reopens them to see what a
 * reader with only the file can find. An encrypted header is not recognised by a probe, so it is
 * opened by trying slots, algorithms and hashes, and the progress actor defined here records or
 * stops that search. Header changes reach such a reader only through saveToChannel, so a save
 * comes before each check of a changed header in the file.
 */
#include <gtest/gtest.h>

#include "engine/container/engine_status.h"
#include "engine/contracts/progress_actor.h"
#include "engine/crypto/container/cipher_base.h"
#include "tests/engine/container/header/header_fixture.h"

using namespace header_test;
using namespace qkghost;

namespace {

// Answers every trial message with the given value and counts them.
class CountingProgress : public cProgressActor {
public:
    // The answer steers the search: the tests use 0 to let it run on and 1 to stop it at the first
    // message.
    explicit CountingProgress(int32_t answer) : answer_(answer) {}
    bool step(bool) override { return true; }
    bool beginStage(const char* text, uint64_t, uint64_t, uint64_t, uint64_t) override {
        accepted = text;
        return true;
    }
    bool endStage(const char*, uint64_t, uint64_t, uint64_t, uint64_t) override { return true; }
    void reserved6(uint64_t first, uint64_t second) override { announced = {first, second}; }
    int32_t notify(const char* text, int32_t, int32_t) override {
        if (messages++ == 0) first = text;
        return answer_;
    }
    int messages = 0;
    std::string first, accepted;
    std::pair<uint64_t, uint64_t> announced{0, 0};

private:
    int32_t answer_;
};

}  // namespace

TEST(TvcHeaderHidden, EncryptedHeaderIsFoundBySearchAndKeepsWorking) {
    TempFile file(kContainerBytes);
    auto channel = file.channel();
    TVPasswordRecord x = password("X");
    int result = -1;
    auto made = createInFile(file, channel.get(), {5, kAes, kXts, 128, 16384}, &x, &result);
    ASSERT_EQ(result, 0);
    Bytes block;
    ASSERT_EQ(verify(made.get(), password("X"), &block), 0);
    TVPasswordRecord again = password("X");
    ASSERT_EQ(made->encryptHeader(&again), 0);
    ASSERT_EQ(made->saveToChannel(channel.get(), 2), 0);
    const Bytes image = file.read();
    // Bytes 3 to 10 of the saved file are compared with the marker text; finding it would mean the
    // header was written in plain form.
    EXPECT_NE(std::string(reinterpret_cast<const char*>(&image[3]), 8), "ZEZOV94 ");

    TVVolumeInfo info{};
    EXPECT_EQ(probe(channel.get(), &info), TV_NOT_RECOGNISED);
    // Reopening still yields a header object although the probe recognises nothing;
    // isHeaderDamaged is then true and stands for a header that cannot be read in place.
    auto header = reopen(channel.get());
    EXPECT_TRUE(header->isHeaderDamaged());
    CountingProgress progress(0);
    TVPasswordRecord record = password("X");
    cSecureBytes opened;
    ASSERT_EQ(header->verifyPassword(&record, &info, &progress, &opened), 0);
    EXPECT_EQ(Bytes(opened.data(), opened.data() + opened.length()), block);
    extent_list_free(info.extents);
    header->getVolumeInfo(&info);  // from the decrypted working copy
    EXPECT_STREQ(info.description, "Test volume");
    CipherCrtLib library;
    CipherAlgorithmInfo* algorithms = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(library.listAlgorithms(&algorithms, &count), 0);
    library.freeAlgorithmList(algorithms, count);
    // The search starts at the first of ten slots with the first algorithm and the first of four
    // hashes. The number of algorithms comes from the library, so the text follows its list.
    EXPECT_EQ(progress.first,
              "Slot (1/10) V8\nAlgorithm (1/" + std::to_string(count) + ") AES (Rijndael)(XTS)\nHash (1/4) MD5");
    EXPECT_EQ(progress.accepted, "Password is accepted!");
    EXPECT_EQ(progress.announced, std::make_pair(uint64_t(6624), uint64_t(41668)));
    EXPECT_EQ(header->countKeySlots(), 1);

    // A password added to the opened header goes where a reader of the encrypted form finds it.
    TVPasswordRecord a = password("X"), b = password("X"), y = password("Y");
    ASSERT_EQ(header->addPassword(&a, &b, &y), 0);
    ASSERT_EQ(header->saveToChannel(channel.get(), 2), 0);
    auto reopened = reopen(channel.get());
    EXPECT_TRUE(reopened->isHeaderDamaged());
    EXPECT_EQ(verify(reopened.get(), password("Y"), &block), 0);
    TVPasswordRecord decrypt = password("X");
    // Decrypts the header held in memory, which then reads as intact. Nothing is saved afterwards,
    // so the file keeps its encrypted form.
    ASSERT_EQ(reopened->decryptHeader(&decrypt), 0);
    EXPECT_FALSE(reopened->isHeaderDamaged());
}

TEST(TvcHeaderHidden, CancelledSearchStopsAtOnce) {
    TempFile file(kContainerBytes);
    auto channel = file.channel();
    TVPasswordRecord x = password("X");
    int result = -1;
    auto made = createInFile(file, channel.get(), {5, kAes, kXts, 128, 256}, &x, &result);
    ASSERT_EQ(result, 0);
    TVPasswordRecord again = password("X");
    ASSERT_EQ(made->encryptHeader(&again), 0);
    ASSERT_EQ(made->saveToChannel(channel.get(), 2), 0);
    auto header = reopen(channel.get());
    CountingProgress progress(1);
    TVPasswordRecord record = password("X");
    TVVolumeInfo info{};
    // Cancelling gives the same status as a wrong password, so the message and cancellation counts
    // below are what tell the two apart.
    EXPECT_EQ(header->verifyPassword(&record, &info, &progress, nullptr), TV_WRONG_PASSWORD);
    EXPECT_EQ(progress.messages, 1);
    EXPECT_EQ(progress.cancelled, 1);
}

TEST(TvcHeaderHidden, HiddenPartIsFoundButNeverShown) {
    TempFile file(kContainerBytes);
    auto channel = file.channel();
    TVPasswordRecord x = password("X");
    int result = -1;
    auto made = createInFile(file, channel.get(), {5, kAes, kXts, 128, 256}, &x, &result);
    ASSERT_EQ(result, 0);
    Bytes outer;
    ASSERT_EQ(verify(made.get(), password("X"), &outer), 0);
    uint64_t before = 0;
    // With no text buffer the call gives just the size of the description, kept to show later that
    // the hidden part does not change it.
    made->describeKeySlots(nullptr, &before, nullptr);

    TVExtentList* extents = extent_list_new();
    // The stretch runs from 36864 to 53248. Its first 4096 bytes go to the map block, which leaves
    // 12288 bytes from 40960, as the checks on the reopened container expect.
    ASSERT_EQ(extent_list_add(extents, 4096 + 32768, 16384), 0);
    fillSeedPool();
    TVPasswordRecord hidden = password("H");
    // One byte fewer than the 90 that kOpenings in header_open_test.cpp expects for this shape, so
    // the outer block is refused as proof.
    EXPECT_EQ(made->addHiddenPart(extents, outer.data(), 89, &hidden), TV_INVALID);
    ASSERT_EQ(made->addHiddenPart(extents, outer.data(), outer.size(), &hidden), 0);
    drainSeedPool();
    extent_list_free(extents);
    EXPECT_EQ(entryType(made->shadowTable(), 9), kSlotPassword);  // the top of the free slots
    // The new slot is marked in the shadow table, while the public count and the size of the
    // description stay as they were.
    EXPECT_EQ(made->countKeySlots(), 1);
    uint64_t after = 0;
    made->describeKeySlots(nullptr, &after, nullptr);
    EXPECT_EQ(after, before);
    ASSERT_EQ(made->saveToChannel(channel.get(), 2), 0);
    const Bytes image = file.read();
    // The table in the file must show slots 2 to 9 as empty, slot 9 with the hidden password
    // included, or it would reveal the hidden part.
    for (uint32_t i = 2; i < 10; ++i) EXPECT_EQ(entryType(&image[140], i), kSlotEmpty);

    auto header = reopen(channel.get());
    TVVolumeInfo info{};
    Bytes block;
    ASSERT_EQ(verify(header.get(), password("H"), &block, &info), 0);
    EXPECT_EQ(info.hidden, 1u);
    EXPECT_EQ(info.dataOffset, 4096u + 32768);
    EXPECT_EQ(info.dataSize, 4096u);
    ASSERT_TRUE(info.extents && info.extents->first);
    EXPECT_EQ(info.extents->first->extent.start, 4096u + 32768 + 4096);
    EXPECT_EQ(info.extents->first->extent.length, 12288u);
    EXPECT_EQ(info.extents->count, 1u);
    extent_list_free(info.extents);
    EXPECT_NE(block, outer);
    EXPECT_EQ(verify(header.get(), password("X")), 0);

    // A damaged map block is reported as such.
    file.write(Bytes(16, 0), 4096 + 32768 + 100);
    // The zeros went to 36964, 100 bytes into the map block. The password still matches its slot,
    // so the result is a digest mismatch and not a wrong password.
    EXPECT_EQ(verify(reopen(channel.get()).get(), password("H")), TV_DIGEST_MISMATCH);
}

TEST(TvcHeaderHidden, EncryptedHeaderTakesSlotsWhereItsReaderFindsThem) {
    TempFile file(kContainerBytes);
    auto channel = file.channel();
    TVPasswordRecord x = password("X");
    int result = -1;
    auto made = createInFile(file, channel.get(), {5, kAes, kXts, 128, 256}, &x, &result);
    ASSERT_EQ(result, 0);
    Bytes outer;
    ASSERT_EQ(verify(made.get(), password("X"), &outer), 0);
    ASSERT_EQ(made->encryptHeaderWithDataBlock(outer.data(), outer.size()), 0);

    // Without a tail, a reader of the encrypted form sees no tail slots in place: the header grows first.
    TVPasswordRecord a = password("X"), b = password("X"), y = password("Y");
    ASSERT_EQ(made->addPassword(&a, &b, &y), 0);
    // Adding Y made the header grow to 8192 bytes, so the hidden part added next already finds a
    // tail.
    EXPECT_EQ(made->headerLength(), 8192u);
    TVExtentList* extents = extent_list_new();
    ASSERT_EQ(extent_list_add(extents, 4096 + 32768, 16384), 0);
    fillSeedPool();
    TVPasswordRecord hidden = password("H");
    ASSERT_EQ(made->addHiddenPart(extents, outer.data(), outer.size(), &hidden), 0);
    drainSeedPool();
    extent_list_free(extents);
    EXPECT_TRUE(made->isHeaderDamaged());
    ASSERT_EQ(made->saveToChannel(channel.get(), 2), 0);

    auto header = reopen(channel.get());
    ASSERT_TRUE(header->isHeaderDamaged());
    // This opening has to come first, since it decrypts the working copy on which the check of H
    // below relies.
    EXPECT_EQ(verify(header.get(), password("Y")), 0);  // found by trial
    // Opening decrypted the working copy and put the tail back in place, where
    // the hidden part's run lies at the top of the slots the reader can see.
    TVVolumeInfo info{};
    ASSERT_EQ(verify(header.get(), password("H"), nullptr, &info), 0);
    EXPECT_EQ(info.hidden, 1u);
    EXPECT_EQ(info.dataOffset, 4096u + 32768);
    extent_list_free(info.extents);
    EXPECT_EQ(verify(header.get(), password("X")), 0);
}
