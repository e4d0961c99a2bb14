#include <gtest/gtest.h>

#include <memory>

#include "engine/archive/archive_services.h"
#include "tests/engine/archive/archive_fs_fixture.h"

using namespace archive_test;

namespace {

// The storage layer's path: a bare archive object, the head probe, then the
// open with the main channel attached by the caller.
TEST(ArchiveServices, TheStorageLayerProbesOpensAndReadsTheMarkThroughThem) {
    cMemoryFile file;
    createStore(file).reset();
    ArchiveServices services = tvaArchiveServices();
    std::unique_ptr<iStorage> storage(services.createArchive(nullptr));
    ASSERT_TRUE(services.isArchive(storage.get()));
    EXPECT_EQ(storage->status, 3);
    ASSERT_TRUE(services.readSignature(&file, storage.get()));
    storage->mainChannel = &file;
    ASSERT_EQ(storage->openStorage(kPassword, nullptr, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(storage->status, 0);
    EXPECT_EQ(listDirectory(*storage->fileSystem, "\\").size(), 0u);
    ASSERT_EQ(storage->setBusiedName("host", 4), 0);
    char mark[64];
    EXPECT_EQ(services.archive_getBusiedName(&file, mark, sizeof mark), 4);
    EXPECT_STREQ(mark, "host");
    iChannel* second = &file;
    EXPECT_EQ(storage->detachChannels(&second, nullptr), &file);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(storage->detachChannels(nullptr, nullptr), nullptr);

    EXPECT_EQ(services.addPassword(&file, kPassword, "other"), 0);
    EXPECT_EQ(services.removePassword(&file, "other"), 0);

    cMemoryFile junk;
    junk.bytes.assign(2048, 0x11);
    EXPECT_FALSE(services.readSignature(&junk, nullptr));
}

}  // namespace
