/*
 * Checks the table of archive functions that the storage layer calls, first directly and then
 * through the C interface. The direct path creates a bare archive object, probes the channel,
 * attaches it and opens the storage. The second path installs the table and then works on a real
 * file descriptor with integer handles. In both, the archive is built in memory first and its
 * store closed before anything else uses the bytes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "engine/archive/archive_services.h"
#include "engine/container/api/storage_api.h"
#include "engine/container/storage/storage_funcs.h"
#include "engine/interface/c/engine_lock.h"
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
    // The status is 3 on an object that has not been opened and becomes 0 after a successful open.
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
    // Detaching returns the main channel and sets the caller's second pointer to null. It starts
    // out non-null so that the clearing can be seen. Another detach returns null because nothing
    // is attached any more.
    iChannel* second = &file;
    EXPECT_EQ(storage->detachChannels(&second, nullptr), &file);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(storage->detachChannels(nullptr, nullptr), nullptr);

    // The password calls take the channel itself, so they work after the storage object has let go
    // of it.
    EXPECT_EQ(services.addPassword(&file, kPassword, "other"), 0);
    EXPECT_EQ(services.removePassword(&file, "other"), 0);

    cMemoryFile junk;
    junk.bytes.assign(2048, 0x11);
    EXPECT_FALSE(services.readSignature(&junk, nullptr));
}

// Once the C interface has installed them, the storage layer takes an archive
// file for what it is: opened by descriptor, typed as an archive, its files
// readable.
TEST(ArchiveServices, AreTheStorageLayersOwnOnceTheInterfaceInstallsThem) {
    // This has to run before the storage_apple calls below, which recognise and open the archive
    // through the installed functions.
    tessarine::bridge::installArchiveServices();
    cMemoryFile file;
    const std::vector<uint8_t> content = bytesOf(5000, 3);
    {
        auto store = createStore(file);
        iFileObject* f = store->fileSystem->openFileTracked("\\note.txt", kOpenRead | kOpenWrite | kOpenAlways);
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(writeAll(*f, content));
        EXPECT_EQ(store->fileSystem->closeFileTracked(f), 0);
    }
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/tessarine-archive-XXXXXX";
    // mkstemp replaces the X characters in path itself, so path names the real file for the open
    // and unlink that follow.
    const int written = mkstemp(path.data());
    ASSERT_GE(written, 0);
    ASSERT_EQ(write(written, file.bytes.data(), file.bytes.size()), static_cast<ssize_t>(file.bytes.size()));
    close(written);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The open descriptor keeps the file's contents reachable after its name is gone, so no file
    // stays behind even if a later assertion ends the test.
    unlink(path.c_str());
    ASSERT_GE(fd, 0);

    EXPECT_EQ(storage_apple_getStorageType(fd), kStorageTypeArchive);
    const int32_t handle = storage_apple_open(fd, kPassword, 1, nullptr);
    ASSERT_GT(handle, 0);
    EXPECT_EQ(storage_apple_getOpenedStorageType(handle), kStorageTypeArchive);
    const int32_t note = storage_apple_openFile(handle, "\\note.txt", kOpenRead);
    ASSERT_GT(note, 0);
    std::vector<uint8_t> back(content.size());
    EXPECT_EQ(storage_apple_readFile(note, back.data(), 0, static_cast<uint32_t>(back.size())),
              static_cast<int32_t>(content.size()));
    EXPECT_EQ(back, content);
    EXPECT_EQ(storage_apple_closeFile(note), 0);
    EXPECT_EQ(storage_apple_close(handle), 0);
    close(fd);
}

}  // namespace
