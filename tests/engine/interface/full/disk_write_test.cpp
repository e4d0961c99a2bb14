/*
 * Exercises writing to an opened container disk and filling it from a file system image. The
 * fixture creates a container whose plaintext follows a known byte pattern, so any byte that was
 * not written can be recognised by its offset. Initialization takes its source from a MemoryImage
 * and its free ranges from a scripted map reader, which the fixture installs before each test and
 * the tests steer through the scripted globals.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/interface/c/tvm_tvc.h"
#include "engine/interface/diskio/free_map_readers.h"
#include "tests/support/interface_support.h"
#include "tests/support/plaintext_container.h"

namespace {

using tessarine::bridge::FreeMapReaders;
using tessarine::bridge::installFreeMapReaders;
using tessarine::testing::PlaintextContainer;
using tessarine::testing::TemporaryFolder;

constexpr const char* kWritePassword = "disk write";

struct WritableDisk {
    TVMTVCDisk* disk = nullptr;
    TVMTVCProbeInfo info{};
    TVMTVCResult result{};
    // Opens the path with the given flags and keeps the outcome in result, so a test can expect a
    // failure. The descriptor is closed right after the open call, and later reads and writes go
    // through disk alone.
    WritableDisk(const std::string& path, int flags, int32_t readOnly) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        result = tvm_tvc_disk_open_key_files(fd, readOnly, reinterpret_cast<const uint8_t*>(kWritePassword),
                                             strlen(kWritePassword), nullptr, 0, nullptr, &disk, &info);
        ::close(fd);
    }
    ~WritableDisk() { tvm_tvc_probe_close(&disk); }

    // Shrinks the buffer to the delivered count, so a short read fails a comparison by size
    // instead of comparing leftover zeros.
    std::vector<uint8_t> read(uint64_t offset, uint64_t length) {
        std::vector<uint8_t> bytes(length);
        uint64_t count = 0;
        EXPECT_EQ(tvm_tvc_probe_read(disk, offset, bytes.data(), length, &count), (TVMTVCResult{0, 0}));
        bytes.resize(count);
        return bytes;
    }
};

// Gives the bytes an untouched disk range should hold. The pattern depends on the absolute offset,
// so data that landed in the wrong place does not match.
std::vector<uint8_t> patternOf(uint64_t offset, uint64_t length) {
    std::vector<uint8_t> bytes(length);
    for (uint64_t i = 0; i < length; ++i) bytes[i] = PlaintextContainer::patternByte(offset + i);
    return bytes;
}

// An image in memory, read through the engine's callbacks.
struct MemoryImage {
    std::vector<uint8_t> bytes;
    int32_t verifyAnswer = 0;
    static int32_t read(void* context, uint64_t offset, void* buffer, size_t count, size_t* delivered) {
        auto* image = static_cast<MemoryImage*>(context);
        // The count is compared with what remains after offset, because offset + count could wrap
        // around and pass the check.
        if (offset > image->bytes.size() || count > image->bytes.size() - offset) return EIO;
        std::memcpy(buffer, image->bytes.data() + offset, count);
        *delivered = count;
        return 0;
    }
    static int32_t verify(void* context) { return static_cast<MemoryImage*>(context)->verifyAnswer; }
    // The result points back at this image and records its present length, so the image must
    // outlive it and keep its size.
    TVMTVCReadOnlyIO io() { return {this, bytes.size(), &read, &verify}; }
};

// The map the installed reader hands out, and what it was asked.
TVMTVCFreeExtent scriptedExtents[2];
// SetUp does not reset this count, so a test that gets as far as the map sets it first.
uint64_t scriptedCount = 0;
int32_t scriptedStatus = 0;
int scriptedReleases = 0;

// Reads the first sector through the callbacks before anything else, so a source that cannot be
// read gives EIO ahead of any scripted status. On an error the map is left unfilled.
int32_t scriptedMap(const TVMTVCFreeMapSource* source, TVMTVCFreeMap* map) {
    uint8_t probe[512];
    size_t got = 0;
    if (source->read(source->context, 0, probe, sizeof probe, &got) != 0 || got != sizeof probe) return EIO;
    if (scriptedStatus != 0) return scriptedStatus;
    map->extents = scriptedExtents;
    map->count = scriptedCount;
    return 0;
}

// The extents are static, so there is nothing to free; counting the calls lets a test check that
// the map was given back.
void scriptedRelease(TVMTVCFreeMap* map) {
    ++scriptedReleases;
    *map = {};
}

class DiskWrite : public ::testing::Test {
protected:
    void SetUp() override {
        container = std::make_unique<PlaintextContainer>(folder.file("write.tvc"), 1024 * 1024, kWritePassword,
                                                         &PlaintextContainer::pattern);
        installFreeMapReaders({&scriptedMap, &scriptedRelease});
        scriptedStatus = 0;
        scriptedReleases = 0;
    }
    // Installing an empty set removes the scripted reader, so it does not stay in place for later
    // tests.
    void TearDown() override { installFreeMapReaders({}); }

    // Declared before container, so the container object is destroyed first and its folder
    // afterwards.
    TemporaryFolder folder;
    std::unique_ptr<PlaintextContainer> container;
};

TEST_F(DiskWrite, WholeAndPartialSectorsLandAndTheirNeighboursStay) {
    {
        WritableDisk open(container->path(), O_RDWR, 0);
        ASSERT_EQ(open.result, (TVMTVCResult{0, 0}));
        const std::vector<uint8_t> partial(10, 0x5A), whole(2048, 0xC3), tail(700, 0x11);
        size_t written = 0;
        // Bytes 510 to 519 straddle a sector boundary: two fall in the first sector and eight in
        // the second. Neither sector is fully covered, so their other bytes must survive.
        EXPECT_EQ(tvm_tvc_probe_write(open.disk, 510, partial.data(), partial.size(), &written), (TVMTVCResult{0, 0}));
        EXPECT_EQ(written, partial.size());
        EXPECT_EQ(tvm_tvc_probe_write(open.disk, 4096, whole.data(), whole.size(), &written), (TVMTVCResult{0, 0}));
        // What runs past the end is cut there; at the end nothing is written.
        EXPECT_EQ(tvm_tvc_probe_write(open.disk, open.info.size - 300, tail.data(), tail.size(), &written),
                  (TVMTVCResult{0, 0}));
        // Only 300 of the 700 bytes fit before the end, and written reports the shortened count
        // while the call still succeeds.
        EXPECT_EQ(written, 300u);
        EXPECT_EQ(tvm_tvc_probe_write(open.disk, open.info.size, tail.data(), 1, &written), (TVMTVCResult{0, 0}));
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(open.read(510, 10), partial);
        EXPECT_EQ(open.read(0, 510), patternOf(0, 510));
        EXPECT_EQ(open.read(520, 4096 - 520), patternOf(520, 4096 - 520));
        EXPECT_EQ(open.read(4096, 2048), whole);
        EXPECT_EQ(tvm_tvc_probe_sync(open.disk), (TVMTVCResult{0, 0}));
    }
    // A second open of the same file shows that the writes reached the container and not only the
    // first handle.
    WritableDisk again(container->path(), O_RDONLY, 1);
    ASSERT_EQ(again.result, (TVMTVCResult{0, 0}));
    // The range starts at 505, so the written bytes 510 to 519 sit at indexes 5 to 14 of the
    // expected pattern.
    EXPECT_EQ(again.read(505, 20), [] {
        std::vector<uint8_t> bytes = patternOf(505, 20);
        std::fill(bytes.begin() + 5, bytes.begin() + 15, 0x5A);
        return bytes;
    }());
    // The whole-sector write covered 4096 to 6143, so this is the first sector after it.
    EXPECT_EQ(again.read(6144, 512), patternOf(6144, 512));
    EXPECT_EQ(again.read(again.info.size - 300, 300), std::vector<uint8_t>(300, 0x11));
}

TEST_F(DiskWrite, ReadOnlyDisksAndDescriptorsRefuse) {
    // The disk is asked for as writable, but the descriptor allows reading only, so the open
    // itself fails with EBADF.
    WritableDisk wrongMode(container->path(), O_RDONLY, 0);
    EXPECT_EQ(wrongMode.result, (TVMTVCResult{1, EBADF}));
    WritableDisk readOnly(container->path(), O_RDONLY, 1);
    ASSERT_EQ(readOnly.result, (TVMTVCResult{0, 0}));
    const uint8_t byte = 1;
    // Starts at a value other than zero to show that a refused write resets the count.
    size_t written = 9;
    EXPECT_EQ(tvm_tvc_probe_write(readOnly.disk, 0, &byte, 1, &written), (TVMTVCResult{1, EROFS}));
    EXPECT_EQ(written, 0u);
    // The image has exactly the disk's size, so a length mismatch cannot be the cause of the
    // refusal.
    MemoryImage image{std::vector<uint8_t>(readOnly.info.size)};
    const TVMTVCReadOnlyIO io = image.io();
    EXPECT_EQ(tvm_tvc_probe_initialize_filesystem(readOnly.disk, &io, nullptr), (TVMTVCResult{1, EROFS}));
    EXPECT_EQ(readOnly.read(0, 16), patternOf(0, 16));
}

TEST_F(DiskWrite, InitializationCopiesTheUsedRangesOnly) {
    WritableDisk open(container->path(), O_RDWR, 0);
    ASSERT_EQ(open.result, (TVMTVCResult{0, 0}));
    const uint64_t size = open.info.size;
    MemoryImage image{std::vector<uint8_t>(size, 0xAB)};
    // Each extent is a start and a length of free space. The first covers 65536 to 131071; the
    // second runs from 262144 up to the last 8192 bytes. What remains, and must be copied, is 0 to
    // 65535, 131072 to 262143 and the final 8192 bytes.
    scriptedExtents[0] = {65536, 65536};
    scriptedExtents[1] = {262144, size - 262144 - 8192};
    scriptedCount = 2;
    const TVMTVCReadOnlyIO io = image.io();
    ASSERT_EQ(tvm_tvc_probe_initialize_filesystem(open.disk, &io, nullptr), (TVMTVCResult{0, 0}));
    EXPECT_EQ(scriptedReleases, 1);
    EXPECT_EQ(open.read(0, 65536), std::vector<uint8_t>(65536, 0xAB));
    // Free ranges keep the container's old pattern, so the 0xAB of the image must not appear here.
    EXPECT_EQ(open.read(65536, 65536), patternOf(65536, 65536));
    EXPECT_EQ(open.read(131072, 131072), std::vector<uint8_t>(131072, 0xAB));
    EXPECT_EQ(open.read(262144, 4096), patternOf(262144, 4096));
    EXPECT_EQ(open.read(size - 8192, 8192), std::vector<uint8_t>(8192, 0xAB));
}

// The cases share one disk and one image, so each fault is undone before the next is set up;
// otherwise an earlier error could hide the one under test.
TEST_F(DiskWrite, InitializationFailuresAnswerTheirCodes) {
    WritableDisk open(container->path(), O_RDWR, 0);
    ASSERT_EQ(open.result, (TVMTVCResult{0, 0}));
    MemoryImage image{std::vector<uint8_t>(open.info.size, 0x22)};
    scriptedCount = 0;
    TVMTVCReadOnlyIO io = image.io();
    // The source must be as long as the disk; 512 bytes less is enough for EINVAL.
    io.length -= 512;
    EXPECT_EQ(tvm_tvc_probe_initialize_filesystem(open.disk, &io, nullptr), (TVMTVCResult{1, EINVAL}));
    io = image.io();
    image.verifyAnswer = ESTALE;
    EXPECT_EQ(tvm_tvc_probe_initialize_filesystem(open.disk, &io, nullptr), (TVMTVCResult{1, ESTALE}));
    // A positive answer such as ESTALE is passed on as the errno, while a negative one is reported
    // as EIO.
    image.verifyAnswer = -1;
    EXPECT_EQ(tvm_tvc_probe_initialize_filesystem(open.disk, &io, nullptr), (TVMTVCResult{1, EIO}));
    image.verifyAnswer = 0;
    scriptedStatus = ENOTSUP;
    EXPECT_EQ(tvm_tvc_probe_initialize_filesystem(open.disk, &io, nullptr), (TVMTVCResult{1, ENOTSUP}));
    scriptedStatus = 0;
    // The callback answers 1 at once, which asks the engine to stop.
    TVMTVCOpenControl stop{nullptr, [](void*) { return int32_t(1); }, nullptr, 0, nullptr};
    EXPECT_EQ(tvm_tvc_probe_initialize_filesystem(open.disk, &io, &stop), (TVMTVCResult{1, ECANCELED}));
    // An APFS head whose superblock does not check out is refused before any write.
    std::memcpy(image.bytes.data() + 32, "NXSB", 4);
    EXPECT_EQ(tvm_tvc_probe_initialize_filesystem(open.disk, &io, nullptr), (TVMTVCResult{1, EIO}));
    installFreeMapReaders({});
    // Breaking the signature takes the image off the APFS path, so ENOTSUP now comes from having
    // no readers installed.
    image.bytes[32] = 0;
    EXPECT_EQ(tvm_tvc_probe_initialize_filesystem(open.disk, &io, nullptr), (TVMTVCResult{1, ENOTSUP}));
    // After all the failed attempts the start of the disk still holds its first pattern.
    EXPECT_EQ(open.read(0, 4096), patternOf(0, 4096));
}

}  // namespace
