/*
 * Exercises the storage API on small containers with FakeFat standing in for the real file system
 * driver. Most tests start from a container freshly made by the fixture, open it to a handle, act
 * through that handle and close it again; the live count then tells whether the file system object
 * is gone. FakeFat also carries results that a test sets to make an unmount, a file close or a
 * stat change fail. The last test works on the handle table alone, without a container.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "engine/container/api/storage_api.h"
#include "engine/container/api/storage_tables.h"
#include "engine/container/channels/file_channel.h"
#include "engine/container/engine_status.h"
#include "engine/container/header/qkghost_header.h"
#include "engine/container/storage/storage_funcs.h"
#include "engine/container/storage/tv_container.h"
#include "engine/container/volume/itv_volume.h"
#include "engine/container/volume/password_operations.h"
#include "engine/contracts/drive_table.h"
#include "tests/engine/container/storage/fake_fat.h"
#include "tests/engine/container/storage/storage_test_support.h"
#include "tests/engine/container/volume/volume_test_support.h"

namespace {

using namespace storage_test;

constexpr uint64_t kDataBytes = 1 << 20;
constexpr const char* kApiPassword = "correct horse";

class StorageApiTest : public ::testing::Test {
protected:
    void SetUp() override { createContainer(file, kApiPassword, kDataBytes); }

    // Gives a positive handle on success, -2 for a wrong password and -1 for other failures. Flags
    // may sit above the handle number, so a test compares numbers after masking with
    // kStorageHandleMax.
    int32_t open(const char* password = kApiPassword, uint8_t readOnly = 0) {
        return storage_apple_open(file.open(), password, readOnly, nullptr);
    }
    FakeFat* fat(int32_t handle) {
        iStorage** storage = storage_apple_findStorage(handle);
        return storage ? dynamic_cast<FakeFat*>((*storage)->fileSystem) : nullptr;
    }

    TestDrivers drivers;
    TempFile file;
};

TEST_F(StorageApiTest, CreatedContainerOpensAndReportsItself) {
    EXPECT_EQ(storage_apple_getStorageType(file.open()), kStorageTypeContainer);
    // The file system's marker went through the cipher: the file never shows it.
    const std::vector<uint8_t> bytes = file.bytes();
    // std::search returns the end iterator when the eight marker bytes occur nowhere in the file.
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), FakeFat::kMarker, FakeFat::kMarker + 8), bytes.end());

    const int32_t handle = open();
    ASSERT_GT(handle, 0);
    EXPECT_EQ(uint32_t(handle) & ~kStorageHandleMax, 0u) << "no flag for a full-length main volume";
    EXPECT_EQ(storage_apple_getOpenedStorageType(handle), 0);
    EXPECT_EQ(storage_apple_getFileSystemType(handle), kFileSystemExFAT);
    auto* container = dynamic_cast<cTVContainer*>(*storage_apple_findStorage(handle));
    ASSERT_NE(container, nullptr);
    const int64_t volumeBytes = int64_t(container->volume->getSectorCount() * 512);
    // The volume may fall short of the requested data size by less than 8192 bytes, so it must be
    // larger than 1048576 - 8192 = 1040384 bytes.
    EXPECT_GT(volumeBytes, int64_t(kDataBytes) - 8192);
    EXPECT_EQ(storage_apple_getSpace(handle), volumeBytes);
    EXPECT_EQ(storage_apple_getUsedSpace(handle), 0);

    const int32_t note = storage_apple_openFile(handle, "\\note.txt", kOpenCreateNew);
    ASSERT_GE(note, 0);
    const char text[] = "0123456789";
    // The third argument is an offset into the caller's buffer: offset 2 and length 8 write
    // "23456789" at the start of the file, which is why the end lies at 8 and not at 10.
    EXPECT_EQ(storage_apple_writeFile(note, text, 2, 8), 8);
    EXPECT_EQ(storage_apple_seekFile(note, 0, kSeekEnd), 8);
    EXPECT_EQ(storage_apple_seekFile(note, 0, kSeekSet), 0);
    // Zeroed so that back[9], the byte after the eight characters read into back[1] to back[8],
    // ends the string for EXPECT_STREQ.
    char back[16] = {};
    EXPECT_EQ(storage_apple_readFile(note, back, 1, 16), 8);
    EXPECT_STREQ(back + 1, "23456789");
    // The end of the file is reported as -1 and not as 0, so a read loop has to stop on anything
    // that is not positive.
    EXPECT_EQ(storage_apple_readFile(note, back, 0, 16), -1) << "nothing left to read";
    EXPECT_EQ(storage_apple_closeFile(note), 0);
    EXPECT_EQ(storage_apple_getUsedSpace(handle), 8);
    EXPECT_EQ(storage_apple_getSpace(handle), volumeBytes - 8);
    EXPECT_EQ(storage_apple_close(handle), 0);
    EXPECT_EQ(storage_apple_getFileSystemType(handle), -1);
    EXPECT_EQ(FakeFat::live, 0);
}

TEST_F(StorageApiTest, WrongPasswordAndUnknownFiles) {
    EXPECT_EQ(open("wrong"), -2);
    EXPECT_EQ(FakeFat::live, 0);
    TempFile tiny;
    const int fd = tiny.open();
    // Four bytes are too little for a container. The open then fails with -1, which keeps "not a
    // container" apart from the -2 of a wrong password.
    ASSERT_EQ(pwrite(fd, "TVC?", 4, 0), 4);
    EXPECT_EQ(storage_apple_getStorageType(fd), kStorageTypeUnknown);
    EXPECT_EQ(storage_apple_open(fd, kApiPassword, 0, nullptr), -1);
}

TEST_F(StorageApiTest, CallbackProbeAndOpen) {
    // The state behind the callbacks, handed back to them as their data pointer. It has to outlive
    // the handle, and size is a snapshot taken when host is built.
    struct Host {
        int fd;
        uint64_t size;
    } host{file.open(), file.size()};
    // The callbacks capture nothing, which lets them convert to plain function pointers; whatever
    // they need comes in through data. pread and pwrite take an explicit offset, so they do not
    // depend on the descriptor's position.
    auto read = [](void* data, void* buffer, uint64_t length, uint64_t offset) -> int64_t {
        return pread(static_cast<Host*>(data)->fd, buffer, length, off_t(offset));
    };
    auto write = [](void* data, const void* buffer, uint64_t length, uint64_t offset) -> int64_t {
        return pwrite(static_cast<Host*>(data)->fd, buffer, length, off_t(offset));
    };
    auto size = [](void* data) -> uint64_t { return static_cast<Host*>(data)->size; };
    auto flush = [](void*) {};
    auto truncate = [](void*, uint64_t) { return 0; };
    EXPECT_EQ(storage_apple_getStorageTypeCallback(&host, read, size), kStorageTypeContainer);
    // A missing size callback gets a code of its own, -2.
    EXPECT_EQ(storage_apple_getStorageTypeCallback(&host, read, nullptr), -2);

    const int32_t handle =
        storage_apple_openCallbacks(&host, read, write, size, flush, truncate, kApiPassword, 1, nullptr);
    ASSERT_GT(handle, 0);
    EXPECT_EQ(storage_apple_getFileSystemType(handle), kFileSystemExFAT);
    EXPECT_EQ(storage_apple_close(handle), 0);

    // Same descriptor, but a reported size of 0: the open goes by what the callback says and fails
    // although the file has content.
    Host empty{host.fd, 0};
    EXPECT_EQ(storage_apple_openCallbacks(&empty, read, write, size, flush, truncate, kApiPassword, 1, nullptr), -1);
}

TEST_F(StorageApiTest, ShortFileOpensReadOnlyUnderBothHandleSpellings) {
    const uint64_t full = file.size();
    // Cuts 64 KiB off the end. The header at the front stays readable, so the password is still
    // accepted.
    ASSERT_EQ(truncate(file.path().c_str(), off_t(full - 64 * 1024)), 0);
    const int32_t handle = open(kApiPassword, 0);
    ASSERT_GT(handle, 0);
    EXPECT_NE(uint32_t(handle) & kStorageHandleShortFile, 0u);
    EXPECT_EQ(uint32_t(handle) & kStorageHandleHidden, 0u);
    // Masking removes the flags and leaves the bare number. Lookup ignores the flags, so even the
    // bare number with the hidden flag added, which does not fit this volume, leads to the same
    // storage.
    const int32_t bare = int32_t(uint32_t(handle) & kStorageHandleMax);
    EXPECT_EQ(storage_apple_findStorage(bare), storage_apple_findStorage(handle));
    EXPECT_EQ(storage_apple_findStorage(int32_t(uint32_t(bare) | kStorageHandleHidden)),
              storage_apple_findStorage(bare));
    EXPECT_EQ(storage_apple_getFileSystemType(bare), kFileSystemExFAT);

    auto* container = dynamic_cast<cTVContainer*>(*storage_apple_findStorage(handle));
    ASSERT_NE(container, nullptr);
    // The open above asked for write access; the short file alone made the volume read-only.
    EXPECT_EQ(container->volume->readOnly, 1);
    uint8_t sector[512] = {};
    // Sector 1 is refused for writing while sector 0 can still be read, so the data that is left
    // stays reachable.
    EXPECT_NE(container->volume->writeSectors(1, sector, 1), 0);
    EXPECT_EQ(container->volume->readSectors(0, sector, 1), 0);

    // The flagged value closes the storage; the bare number is then unknown.
    EXPECT_EQ(storage_apple_close(handle), 0);
    EXPECT_EQ(storage_apple_close(bare), -1);
}

constexpr const char* kMounting = "Please wait for file system mounting.";

// What the notify callback saw, in order of arrival. With cancelMounting set, the callback asks to
// stop at the step that follows the mounting message.
struct ProgressLog {
    std::vector<std::string> texts;
    bool cancelMounting = false;
};

// The callbacks keep the raw log pointer, so the log must live until the call that reports to it
// has returned.
StorageProgressCallbacks recordingCallbacks(ProgressLog* log) {
    StorageProgressCallbacks callbacks{};
    callbacks.userData = log;
    callbacks.notify = [](void* data, const char* text, int32_t, int32_t) -> int32_t {
        auto* progress = static_cast<ProgressLog*>(data);
        // Evaluated before the push below; afterwards back() would be the new text and the test
        // for the previous message would fail.
        const bool mounting = !progress->texts.empty() && progress->texts.back() == kMounting;
        progress->texts.push_back(text ? text : "<step>");
        // A null text is a step without a message. Returning 1 cancels, and this happens for a
        // step right after kMounting: in the sequence "Password accepted", kMounting, null, the
        // third call returns 1.
        return !text && mounting && progress->cancelMounting ? 1 : 0;
    };
    return callbacks;
}

TEST_F(StorageApiTest, ProgressIsReportedAndACancelBeforeMountingLeavesNothingOpen) {
    ProgressLog creation;
    const StorageProgressCallbacks creating = recordingCallbacks(&creation);
    TempFile other;
    // A null seed of length 0 is accepted, so passing a seed is optional.
    const int32_t created = storage_apple_create(other.open(), kApiPassword, nullptr, 0, kDataBytes, &creating);
    ASSERT_GT(created, 0);
    EXPECT_EQ(storage_apple_close(created), 0);
    ASSERT_FALSE(creation.texts.empty());
    EXPECT_EQ(creation.texts.back(), "100") << "the random fill reports percentages";

    ProgressLog opening;
    const StorageProgressCallbacks callbacks = recordingCallbacks(&opening);
    const int32_t handle = storage_apple_open(file.open(), kApiPassword, 0, &callbacks);
    ASSERT_GT(handle, 0);
    EXPECT_EQ(storage_apple_close(handle), 0);
    // An ASSERT, because end() - 3 below needs at least three texts; the fourth is the "Verifying
    // password" expected at the front.
    ASSERT_GE(opening.texts.size(), 4u);
    EXPECT_EQ(opening.texts.front(), "Verifying password");
    const std::vector<std::string> last(opening.texts.end() - 3, opening.texts.end());
    EXPECT_EQ(last, (std::vector<std::string>{"Password accepted", kMounting, "<step>"}));

    ProgressLog cancelling;
    cancelling.cancelMounting = true;
    const StorageProgressCallbacks cancel = recordingCallbacks(&cancelling);
    // The password is right, so -1 here comes from the cancelled mount. The live count confirms
    // that no file system object was left behind.
    EXPECT_EQ(storage_apple_open(file.open(), kApiPassword, 0, &cancel), -1);
    EXPECT_EQ(FakeFat::live, 0);
}

TEST_F(StorageApiTest, HiddenPartOpensWithItsFlagUnderBothHandleSpellings) {
    constexpr const char* kHidden = "hidden part";
    // The opened main volume's header takes a hidden part in its data area.
    const int32_t main = open();
    ASSERT_GT(main, 0);
    auto* container = dynamic_cast<cTVContainer*>(*storage_apple_findStorage(main));
    ASSERT_TRUE(container && container->header);
    // Both container and header are borrowed from the open storage, so the work on them has to be
    // finished before main is closed.
    auto* header = dynamic_cast<qkghost::QKGHOST_Header*>(container->header);
    ASSERT_NE(header, nullptr);
    TVExtentList* extents = extent_list_new();
    // The two values come to 528384 and 65536; even their sum, 593920, stays below the 1048576
    // data bytes of the container.
    ASSERT_EQ(extent_list_add(extents, 4096 + 512 * 1024, 64 * 1024), 0);
    TVPasswordRecord hidden{};
    std::memcpy(hidden.text, kHidden, std::strlen(kHidden));
    // The record holds a counted text: 11 characters are copied without a terminator, and the
    // length is set separately.
    hidden.textLength = std::strlen(kHidden);
    container_test::addSeed(2);
    ASSERT_EQ(header->addHiddenPart(extents, header->dataBlock.data(), uint64_t(header->dataBlock.length()), &hidden),
              0);
    container_test::drainSeedPool();
    extent_list_free(extents);
    // Writes the changed header to the container file. The later opens read the file again, so
    // without this save the hidden password would not be known to them.
    ASSERT_EQ(header->saveToChannel(container->mainChannel, 2), 0);
    EXPECT_EQ(storage_apple_close(main), 0);

    // The hidden volume gets the stand-in file system's marker.
    {
        // The inner block ends the life of channel, reader and context before the storage API
        // opens the same file again.
        cFileChannel channel(file.open(), false);
        cPwdGetReady reader(kHidden);
        container_test::Context decode(&channel, &reader, kOpenModeReadWrite);
        ASSERT_EQ(TVDecodeVolume_pwdObj(decode.get()), TV_OK);
        // Guards the write below: with the main volume decoded instead, the marker would land in
        // the main volume's first sector.
        ASSERT_NE(decode->volumeState.hidden, 0u);
        uint8_t sector[512] = {};
        std::memcpy(sector, FakeFat::kMarker, sizeof FakeFat::kMarker);
        ASSERT_EQ(TVWriteVolumeSectors(&decode->volumeState, 0, sector, 1), TV_OK);
    }

    const int32_t handle = open(kHidden);
    ASSERT_GT(handle, 0);
    EXPECT_NE(uint32_t(handle) & kStorageHandleHidden, 0u);
    EXPECT_EQ(uint32_t(handle) & kStorageHandleShortFile, 0u);
    const int32_t bare = int32_t(uint32_t(handle) & kStorageHandleMax);
    EXPECT_EQ(storage_apple_getFileSystemType(bare), kFileSystemExFAT);
    const int32_t listing = storage_apple_openDirectory(handle, "\\*");
    EXPECT_GE(listing, 0);
    // The bare number reaches the hidden storage too. It gets -2, because the search is still
    // open, and not the -1 of an unknown handle.
    EXPECT_EQ(storage_apple_close(bare), -2);
    EXPECT_EQ(storage_apple_closeDirectory(listing), 0);
    EXPECT_EQ(storage_apple_close(handle), 0);

    const int32_t again = open();
    ASSERT_GT(again, 0);
    EXPECT_EQ(uint32_t(again) & kStorageHandleHidden, 0u) << "the main password opens the main volume";
    EXPECT_EQ(storage_apple_close(again), 0);
}

TEST_F(StorageApiTest, CloseRefusedWhileSearchesOrFilesAreOpen) {
    const int32_t handle = open();
    ASSERT_GT(handle, 0);
    ASSERT_EQ(storage_apple_createDirectory(handle, "\\Docs"), 0);
    const int32_t directory = storage_apple_openDirectory(handle, "\\*");
    ASSERT_GE(directory, 0);
    // -2 means refused and still open: the caller closes its searches and files and then tries
    // again with the same handle.
    EXPECT_EQ(storage_apple_close(handle), -2);
    EXPECT_EQ(storage_apple_closeDirectory(directory), 0);
    EXPECT_EQ(storage_apple_closeDirectory(directory), -1);

    const int32_t opened = storage_apple_openFile(handle, "\\Docs\\a.txt", kOpenCreateNew);
    ASSERT_GE(opened, 0);
    // The caller passed kOpenCreateNew alone; the API adds write access before the flags reach the
    // file system.
    EXPECT_EQ(fat(handle)->lastOpenFlags, kOpenCreateNew | kOpenWrite);
    EXPECT_EQ(storage_apple_close(handle), -2);
    EXPECT_EQ(storage_apple_getFileSystemType(handle), kFileSystemExFAT) << "still usable";
    // Converts Unix seconds to file time: seconds times ticks per second, plus the distance
    // between the two epochs. It is taken before the close and rounded down to a whole second, so
    // the stamp cannot be smaller, though it may be equal.
    const uint64_t before = uint64_t(std::time(nullptr)) * kFileTimeTicksPerSecond + kFileTimeUnixEpoch;
    EXPECT_EQ(storage_apple_closeFile(opened), 0);
    EXPECT_GE(fat(handle)->lastAccessStamp, before) << "closing stamps the access time";
    EXPECT_EQ(storage_apple_closeFile(opened), -1);
    EXPECT_EQ(storage_apple_close(handle), 0);
}

// A file whose flush or close fails reports it to the caller; its handle is
// released all the same and the storage closes.
TEST_F(StorageApiTest, AFailedFileCloseIsReportedAndTheHandleReleased) {
    const int32_t handle = open();
    ASSERT_GT(handle, 0);
    const int32_t opened = storage_apple_openFile(handle, "\\a.txt", kOpenCreateNew);
    ASSERT_GE(opened, 0);
    // Set after the open, so that the failure hits the close below. The file system's own code is
    // passed through unchanged.
    fat(handle)->closeResult = 0x2001E;
    EXPECT_EQ(storage_apple_closeFile(opened), 0x2001E);
    EXPECT_EQ(storage_apple_closeFile(opened), -1);
    // Success here shows that the file no longer counts as open; otherwise the close would be
    // refused with -2.
    EXPECT_EQ(storage_apple_close(handle), 0);
}

// A failed final save or a refused file stat reaches the caller; a storage
// whose save failed is released all the same.
TEST_F(StorageApiTest, FailedClosesAndStatChangesAreReported) {
    enum class Operation { close, setStat };
    // A row names the call under test, the failure to arrange and the result expected from the
    // API. An unmount result of -2 is turned into -3, because -2 from a close tells the caller
    // that the storage is still open, while here it has been released.
    const struct {
        const char* name;
        Operation operation;
        void (*arrange)(FakeFat&);
        int32_t expected;
    } rows[] = {
        {"close", Operation::close, [](FakeFat&) {}, 0},
        {"close whose final save fails", Operation::close, [](FakeFat& f) { f.unmountResult = 0x2001E; }, 0x2001E},
        {"close whose save failure looks like a refusal", Operation::close, [](FakeFat& f) { f.unmountResult = -2; },
         -3},
        {"setFileStat", Operation::setStat, [](FakeFat&) {}, 0},
        {"setFileStat with values refused", Operation::setStat, [](FakeFat& f) { f.refuseInfo = true; }, -1},
        {"setFileStat whose close fails", Operation::setStat, [](FakeFat& f) { f.closeResult = 0x2001E; }, 0x2001E},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The count is compared with its value before the open, so a row is judged by its own
        // mount.
        const int liveBefore = FakeFat::live;
        const int32_t handle = open();
        ASSERT_GT(handle, 0);
        const int32_t created = storage_apple_openFile(handle, "\\a.txt", kOpenCreateNew);
        ASSERT_GE(created, 0);
        ASSERT_EQ(storage_apple_closeFile(created), 0);
        // The failure is arranged after the file has been created and closed, as closeResult would
        // otherwise spoil that close and stop the row early.
        row.arrange(*fat(handle));
        if (row.operation == Operation::close) {
            EXPECT_EQ(storage_apple_close(handle), row.expected);
            // -1 shows that the handle is gone even in the rows where the close returned an error.
            EXPECT_EQ(storage_apple_getFileSystemType(handle), -1) << "released";
            EXPECT_EQ(FakeFat::live, liveBefore);
            continue;
        }
        StorageDirEntry record{};
        record.attributes = 0x20;
        record.lastWriteTime = 7;
        // The call works on a path, yet the last row expects the code of a failing file close: the
        // API opens the file, sets the values and closes it, and reports a failure of that last
        // step too.
        EXPECT_EQ(storage_apple_setFileStat(handle, "\\a.txt", &record), row.expected);
        // Takes back the arranged failure before the storage itself is closed.
        fat(handle)->closeResult = 0;
        EXPECT_EQ(storage_apple_close(handle), 0);
    }
}

TEST_F(StorageApiTest, DirectoryRecordsFillWhatFits) {
    const int32_t handle = open();
    ASSERT_GT(handle, 0);
    // Longer than the 259 characters a record can carry, to show how a name is cut.
    const std::string longName(300, 'n');
    for (const std::string& name : {std::string("a.txt"), longName}) {
        const int32_t created = storage_apple_openFile(handle, ("\\" + name).c_str(), kOpenCreateAlways);
        ASSERT_GE(created, 0);
        EXPECT_EQ(storage_apple_writeFile(created, "abc", 0, 3), 3);
        ASSERT_EQ(storage_apple_closeFile(created), 0);
    }
    const int32_t directory = storage_apple_openDirectory(handle, "\\");
    ASSERT_GE(directory, 0);
    StorageDirEntry records[2] = {};
    // One byte short of a record: nothing is returned and the entry is not used up, as the next
    // call with 300 bytes still delivers a.txt.
    EXPECT_EQ(storage_apple_readDirectory(directory, records, 299), 0);
    EXPECT_EQ(storage_apple_readDirectory(directory, records, 300), 300);
    EXPECT_STREQ(records[0].name, "a.txt");
    EXPECT_EQ(uint32_t{records[0].nameLength}, 5u);
    EXPECT_EQ(uint64_t{records[0].size}, 3u);
    EXPECT_EQ(uint64_t{records[0].lastWriteTime}, 3u);
    EXPECT_EQ(storage_apple_readDirectory(directory, records, 600), 300) << "one entry left";
    // nameLength keeps the full 300 while the text is cut to 259 characters, so a caller can
    // detect the cut by comparing the two. The record's last byte, at 299, is the terminator.
    EXPECT_EQ(uint32_t{records[0].nameLength}, 300u);
    EXPECT_EQ(std::string(records[0].name), longName.substr(0, 259));
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&records[0])[299], 0);
    EXPECT_EQ(storage_apple_readDirectory(directory, records, 600), 0);
    EXPECT_EQ(storage_apple_closeDirectory(directory), 0);
    EXPECT_EQ(storage_apple_readDirectory(directory, records, 600), -1);

    StorageDirEntry stat{};
    EXPECT_EQ(storage_apple_getFileStat(handle, "\\a.txt", &stat), 0);
    EXPECT_EQ(uint64_t{stat.size}, 3u);
    // An empty path stands for the root, which is reported as a directory.
    EXPECT_EQ(storage_apple_getFileStat(handle, "", &stat), 0);
    EXPECT_EQ(uint32_t{stat.attributes}, kFileAttributeDirectory);
    EXPECT_EQ(storage_apple_getFileStat(handle, "\\missing", &stat), -1);
    EXPECT_EQ(storage_apple_rename(handle, "\\a.txt", "\\b.txt"), 0);
    // A null record is allowed and turns the call into a plain test for existence.
    EXPECT_EQ(storage_apple_getFileStat(handle, "\\b.txt", nullptr), 0);
    EXPECT_EQ(storage_apple_close(handle), 0);
}

TEST_F(StorageApiTest, DeleteRefusesAFileOpenUnderAnySpellingOfItsPath) {
    const int32_t first = open();
    const int32_t second = open();
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    for (int32_t handle : {first, second}) ASSERT_EQ(storage_apple_createDirectory(handle, "\\Dir"), 0);
    const int32_t opened = storage_apple_openFile(first, "\\Dir\\Note.TXT", kOpenCreateNew);
    ASSERT_GE(opened, 0);
    const int32_t other = storage_apple_openFile(second, "\\Dir\\Note.TXT", kOpenCreateNew);
    ASSERT_GE(other, 0);
    ASSERT_EQ(storage_apple_closeFile(other), 0);

    // The spellings differ in letter case, in slash and backslash, in a doubled separator, a
    // missing leading one and an extra trailing one. They must match as one path, or an open file
    // could be deleted through another spelling.
    for (const char* spelling : {"\\Dir\\Note.TXT", "/dir/note.txt", "Dir\\\\NOTE.txt", "\\DIR/Note.TXT\\"})
        EXPECT_EQ(storage_apple_deleteFile(first, spelling), -1) << spelling;
    EXPECT_EQ(storage_apple_deleteFile(second, "/dir/note.txt"), 0) << "open only in the other storage";
    EXPECT_EQ(storage_apple_closeFile(opened), 0);
    EXPECT_EQ(storage_apple_deleteFile(first, "/dir/note.txt"), 0);
    EXPECT_EQ(storage_apple_close(first), 0);
    EXPECT_EQ(storage_apple_close(second), 0);
}

TEST_F(StorageApiTest, FatContainerFailsWithoutADriveSlot) {
    // The drive table is shared by the whole process, so its entries are saved here and put back
    // before the test goes on.
    iVolume* taken[kDriveTableSlots];
    for (uint8_t slot = 0; slot < kDriveTableSlots; ++slot) {
        taken[slot] = driveTableVolume(slot);
        // The values are non-null markers that make a slot look taken; no volume stands behind
        // them, so they must not be dereferenced. With a uint8_t counter the loop ends only while
        // kDriveTableSlots is at most 255.
        driveTableSet(slot, reinterpret_cast<iVolume*>(uintptr_t(0x1000 + slot)));
    }
    // An EXPECT and not an ASSERT: a failure here must not leave the test before the table is
    // restored.
    EXPECT_EQ(open(), -1);
    for (uint8_t slot = 0; slot < kDriveTableSlots; ++slot) driveTableSet(slot, taken[slot]);
    EXPECT_EQ(FakeFat::live, 0);
    const int32_t handle = open();
    EXPECT_GT(handle, 0);
    EXPECT_EQ(storage_apple_close(handle), 0);
}

TEST_F(StorageApiTest, PasswordsChangeThroughTheDescriptor) {
    EXPECT_EQ(storage_apple_addPassword(file.open(), kApiPassword, "second"), 0);
    // Replaces one password and leaves the other in place, as the removal of "second" further down
    // still succeeds.
    EXPECT_EQ(storage_apple_changePassword(file.open(), kApiPassword, "renewed"), 0);
    EXPECT_EQ(open(kApiPassword), -2);
    EXPECT_EQ(storage_apple_removePassword(file.open(), "second"), 0);
    EXPECT_EQ(open("second"), -2);
    // The password calls report a wrong password as TV_WRONG_PASSWORD, whereas the tests of
    // opening expect -2.
    EXPECT_EQ(storage_apple_changePassword(file.open(), "wrong", "other"), TV_WRONG_PASSWORD);
    const int32_t handle = open("renewed");
    ASSERT_GT(handle, 0);
    EXPECT_EQ(storage_apple_close(handle), 0);
}

TEST(StorageTable, HandlesCountUpAndSkipNumbersInUse) {
    cAppleStorageTab table;
    // A made-up address that is good for comparisons alone. It must be out of the table before the
    // table is destroyed.
    auto* storage = reinterpret_cast<iStorage*>(uintptr_t(0x10));
    cAppleStorageTabObject* first = table.attach();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->handle, 1u);
    EXPECT_EQ(table.find(1), nullptr) << "an entry without its object is not found";
    first->storage = storage;
    EXPECT_EQ(table.find(1), first);
    first->storage = nullptr;  // emptied by hand: clear would release the storage
    // kRemoved marks the entry as free, so the next attach takes it again but gives it a new
    // number.
    first->handle = cAppleStorageTab::kRemoved;
    cAppleStorageTabObject* second = table.attach();
    EXPECT_EQ(second, first) << "the first free entry is reused";
    EXPECT_EQ(second->handle, 2u) << "numbers are not reused before the counter wraps";
    second->storage = storage;
    cAppleStorageTabObject* third = table.attach();
    third->storage = storage;
    EXPECT_EQ(third->handle, 3u);
    // Puts the counter at its upper end instead of attaching that many entries. The next number
    // wraps to 0, which unused entries hold, and so moves on to 1.
    table.lastHandle = kStorageHandleMax;
    cAppleStorageTabObject* fourth = table.attach();
    EXPECT_EQ(fourth->handle, 1u) << "after the wrap, 0 is skipped while unused entries hold it";
    // Sets the counter back so that 2 is the next candidate. 2 and 3 belong to second and third,
    // which leaves 4.
    table.lastHandle = 1;
    EXPECT_EQ(table.attach()->handle, 4u) << "2 and 3 are held";
    // first and second are the same entry, so clearing these two pointers removes the made-up
    // address from the whole table.
    second->storage = third->storage = nullptr;
}

}  // namespace
