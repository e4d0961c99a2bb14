/*
 * Opens encrypted containers filled with a known pattern and exercises reading, syncing, closing
 * and NTFS inspection through the C interface. A container is built once for the DiskIO tests, and
 * each test opens its own disk on it, so changes to a disk's state do not carry over. Expected
 * plaintext is computed from the byte offset instead of being stored. Further tests cover a close
 * that races with a read, a close during process exit and a container holding a real NTFS image.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/interface/c/tvm_tvc.h"
#include "engine/interface/disk/tvmtvc_disk.h"
#include "engine/interface/diskio/disk_users.h"
#include "ntfs_journal_image.h"
#include "tests/support/interface_support.h"
#include "tests/support/plaintext_container.h"

namespace {

using tessarine::testing::PlaintextContainer;
using tessarine::testing::ScopedMainThread;
using tessarine::testing::TemporaryFolder;

constexpr const char* kPassword = "disk io";

// Owns the disk handle for the length of a scope. The result is kept instead of checked, so a test
// has to look at it before using the disk.
struct OpenedDisk {
    TVMTVCDisk* disk = nullptr;
    TVMTVCProbeInfo info{};
    TVMTVCResult result{};
    explicit OpenedDisk(const std::string& path) {
        // The descriptor is needed for the open call alone: it is closed right afterwards, and the
        // reads in the tests still work.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        result = tvm_tvc_disk_open_key_files(fd, 1, reinterpret_cast<const uint8_t*>(kPassword), strlen(kPassword),
                                             nullptr, 0, nullptr, &disk, &info);
        ::close(fd);
    }
    // Harmless after an explicit close, which sets the handle to null; closing a null handle
    // succeeds.
    ~OpenedDisk() { tvm_tvc_probe_close(&disk); }
};

class DiskIO : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = new TemporaryFolder;
        container =
            new PlaintextContainer(folder->file("pattern.tvc"), 1024 * 1024, kPassword, &PlaintextContainer::pattern);
    }
    static void TearDownTestSuite() {
        // The container goes first, because its file lies inside the folder.
        delete container;
        delete folder;
    }
    // Opening anew for each test matters after the one that changes the container's modification
    // time: later disks start from the new time.
    void SetUp() override {
        open = std::make_unique<OpenedDisk>(container->path());
        ASSERT_EQ(open->result, (TVMTVCResult{0, 0}));
    }

    // Computes the pattern from absolute offsets, so data from the wrong place in the volume does
    // not match even when its length is right.
    std::vector<uint8_t> expected(uint64_t offset, uint64_t length) {
        std::vector<uint8_t> bytes(length);
        for (uint64_t i = 0; i < length; ++i) bytes[i] = PlaintextContainer::patternByte(offset + i);
        return bytes;
    }

    static TemporaryFolder* folder;
    static PlaintextContainer* container;
    std::unique_ptr<OpenedDisk> open;
};
TemporaryFolder* DiskIO::folder = nullptr;
PlaintextContainer* DiskIO::container = nullptr;

TEST_F(DiskIO, ReadsPlaintextAtAnyByteOffset) {
    struct Case {
        uint64_t offset, length;
    };
    // The cases are one aligned sector, ten bytes across the boundary at 512, a read unaligned at
    // both ends, and 1.5 MiB, which runs past the end of the volume.
    for (const Case c : {Case{5 * 512, 512}, Case{510, 10}, Case{1, 3 * 512}, Case{0, 1536 * 1024}}) {
        std::vector<uint8_t> buffer(c.length, 0xEE);
        uint64_t count = 99;
        ASSERT_EQ(tvm_tvc_probe_read(open->disk, c.offset, buffer.data(), c.length, &count), (TVMTVCResult{0, 0}));
        // A read past the end is not an error; it succeeds with the bytes that exist, and the
        // count tells how many.
        const uint64_t delivered = std::min(c.length, open->info.size - c.offset);
        ASSERT_EQ(count, delivered) << c.offset;
        buffer.resize(delivered);
        EXPECT_EQ(buffer, expected(c.offset, delivered)) << c.offset;
    }
}

TEST_F(DiskIO, ReadsOfNothingOrAtTheEndDeliverNothing) {
    uint8_t byte = 0;
    uint64_t count = 7;
    // A null buffer is fine as long as nothing is to be stored; with length 1 the same pointer is
    // EINVAL.
    EXPECT_EQ(tvm_tvc_probe_read(open->disk, 0, nullptr, 0, &count), (TVMTVCResult{0, 0}));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(tvm_tvc_probe_read(open->disk, open->info.size, &byte, 1, &count), (TVMTVCResult{0, 0}));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(tvm_tvc_probe_read(open->disk, 0, nullptr, 1, &count), (TVMTVCResult{1, EINVAL}));
    EXPECT_EQ(tvm_tvc_probe_read(open->disk, 0, &byte, 1, nullptr), (TVMTVCResult{1, EINVAL}));
}

// The disk's extent ends split the volume; a read across the split joins the two pieces in order.
TEST_F(DiskIO, AReadAcrossTwoExtentsJoinsThem) {
    // The split lies at byte 153600 and the read starts at 152600, so 1000 bytes come from the
    // first extent and 3096 from the second. The list holds end offsets, and the last one must be
    // the volume size.
    const uint64_t split = 300 * 512;
    open->disk->extentEnds = {split, open->info.size};
    std::vector<uint8_t> buffer(4096);
    uint64_t count = 0;
    ASSERT_EQ(tvm_tvc_probe_read(open->disk, split - 1000, buffer.data(), buffer.size(), &count), (TVMTVCResult{0, 0}));
    EXPECT_EQ(count, buffer.size());
    EXPECT_EQ(buffer, expected(split - 1000, buffer.size()));
}

TEST_F(DiskIO, AContainerTouchedBetweenReadsFailsTheReadAndZeroesTheBuffer) {
    std::vector<uint8_t> buffer(2048);
    uint64_t count = 0;
    // This first read succeeds, which ties the later ESTALE to the touch in between.
    ASSERT_EQ(tvm_tvc_probe_read(open->disk, 0, buffer.data(), buffer.size(), &count), (TVMTVCResult{0, 0}));
    // The access time is left alone and the modification time is set a minute ahead, so it differs
    // from the old one however coarse the file system's clock is.
    const timespec later[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, container->path().c_str(), later, 0), 0);
    // The buffer still holds valid plaintext from the first read; overwriting it with 0xAB shows
    // that the failing call itself writes the zeros.
    std::fill(buffer.begin(), buffer.end(), 0xAB);
    EXPECT_EQ(tvm_tvc_probe_read(open->disk, 0, buffer.data(), buffer.size(), &count), (TVMTVCResult{1, ESTALE}));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(buffer.size(), 0));
    EXPECT_EQ(tvm_tvc_probe_sync(open->disk), (TVMTVCResult{1, ESTALE}));
}

TEST_F(DiskIO, SyncCloseAndInitializationFollowTheReadOnlyBuild) {
    EXPECT_EQ(tvm_tvc_probe_sync(open->disk), (TVMTVCResult{0, 0}));
    const TVMTVCReadOnlyIO source{};
    // An empty but present source gets as far as the read-only refusal, whereas a null source is
    // rejected as an argument error.
    EXPECT_EQ(tvm_tvc_probe_initialize_filesystem(open->disk, &source, nullptr), (TVMTVCResult{1, EROFS}));
    EXPECT_EQ(tvm_tvc_probe_initialize_filesystem(open->disk, nullptr, nullptr), (TVMTVCResult{1, EINVAL}));
    // A null address for the handle is a caller's mistake, but a null handle behind a valid
    // address means already closed and succeeds, so closing twice does no harm.
    EXPECT_EQ(tvm_tvc_probe_close(nullptr), (TVMTVCResult{1, EINVAL}));
    ASSERT_EQ(tvm_tvc_probe_close(&open->disk), (TVMTVCResult{0, 0}));
    EXPECT_EQ(open->disk, nullptr);
    EXPECT_EQ(tvm_tvc_probe_close(&open->disk), (TVMTVCResult{0, 0}));
}

TEST_F(DiskIO, TheMainThreadIsRefused) {
    // This local ends with the test body, before the fixture releases its disk, so the close in
    // that destructor is no longer refused.
    ScopedMainThread mainThread;
    uint8_t byte = 0;
    uint64_t count = 0;
    EXPECT_EQ(tvm_tvc_probe_read(open->disk, 0, &byte, 1, &count), (TVMTVCResult{1, EDEADLK}));
    EXPECT_EQ(tvm_tvc_probe_sync(open->disk), (TVMTVCResult{1, EDEADLK}));
    EXPECT_EQ(tvm_tvc_probe_close(&open->disk), (TVMTVCResult{1, EDEADLK}));
    TVMNTFSInspection record;
    EXPECT_EQ(tvm_tvc_probe_inspect_ntfs(open->disk, &record), (TVMTVCResult{1, EDEADLK}));
}

// A close waits for a read in progress on another thread instead of freeing the disk under it.
TEST_F(DiskIO, CloseWaitsForAReadInProgress) {
    // Stands in for a read in progress by registering a use of the disk, without having to time a
    // real read.
    auto reading = std::make_unique<tessarine::bridge::DiskUse>(open->disk);
    ASSERT_TRUE(reading->entered());
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        tvm_tvc_probe_close(&open->disk);
        closed = true;
    });
    // Gives the closer time to run; a close that did not wait would set the flag well within 100
    // ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(closed);
    // Ending the use is what lets the close finish, so it has to come before join(), which would
    // otherwise never return.
    reading.reset();
    closer.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(open->disk, nullptr);
}

// A disk closed from an exit handler registered before the engine's first
// disk: every function-local static built later is gone by then.
TVMTVCDisk* exitHandlerDisk = nullptr;
PlaintextContainer* exitHandlerContainer = nullptr;

// Runs inside exit(), where a second call of exit() is not allowed, so a failure is reported
// through _exit with a code of its own.
void closeDiskAtExit() {
    tvm_tvc_probe_close(&exitHandlerDisk);
    const bool closed = exitHandlerDisk == nullptr;
    ::unlink(exitHandlerContainer->path().c_str());
    if (!closed) _exit(3);
}

TEST(DiskRegistry, ADiskClosesFromAnExitHandlerAfterTheStaticsWentDown) {
    // A fresh process, so the engine's statics are first built inside the statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit handlers and static destructors run in reverse order of registration, so registering
    // the handler first makes it run last. The exit code names the stage that failed: 2 for the
    // open, 4 for the read, 3 for the close. The swap moves the handle to the global that the
    // handler closes.
    EXPECT_EXIT(
        {
            std::atexit(closeDiskAtExit);
            exitHandlerContainer =
                new PlaintextContainer("/tmp/tessarine-exit-close-" + std::to_string(getpid()) + ".tvc", 1024 * 1024,
                                       kPassword, &PlaintextContainer::pattern);
            const OpenedDisk* opened = new OpenedDisk(exitHandlerContainer->path());
            if (opened->result.domain != 0) _exit(2);
            // A read leaves plaintext in the disk's bounce buffer, which the close must wipe and free (the
            // leak checker, which runs after this handler, finds it otherwise).
            uint8_t bytes[100];
            uint64_t count = 0;
            const TVMTVCResult read = tvm_tvc_probe_read(opened->disk, 1, bytes, sizeof bytes, &count);
            if (read.domain != 0 || count != sizeof bytes) _exit(4);
            std::swap(exitHandlerDisk, const_cast<OpenedDisk*>(opened)->disk);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(DiskInspection, AnNtfsContainerInspectsCleanAndWithinItsBounds) {
    TemporaryFolder folder;
    const std::string image = folder.file("ntfs.img");
    if (!journal_test::makeNtfsImage(image, 4)) GTEST_SKIP() << "mkntfs is not available";
    const int imageFd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    PlaintextContainer container(folder.file("ntfs.tvc"), 5 * 1024 * 1024, kPassword,
                                 [&](uint64_t sector, uint8_t* plaintext, uint64_t count) {
                                     // Cleared first because pread may deliver fewer bytes, or
                                     // none, beyond the end of the image; the remaining plaintext
                                     // then stays zero.
                                     std::memset(plaintext, 0, count * 512);
                                     ASSERT_GE(pread(imageFd, plaintext, count * 512, off_t(sector * 512)), 0);
                                 });
    ::close(imageFd);
    OpenedDisk open(container.path());
    ASSERT_EQ(open.result, (TVMTVCResult{0, 0}));
    TVMNTFSInspection record;
    ASSERT_EQ(tvm_tvc_probe_inspect_ntfs(open.disk, &record), (TVMTVCResult{0, 0}));
    // A sound volume must be inspected without hitting a limit, without a recorded failure and
    // without a single write attempt, while a read count above zero shows that the volume was
    // really looked at.
    EXPECT_EQ(record.limited, 0u);
    EXPECT_EQ(record.mountStatus, 0);
    EXPECT_EQ(record.inspectErrno, 0);
    EXPECT_EQ(record.failure.present, 0u);
    EXPECT_EQ(record.writeAttempts, 0u);
    EXPECT_GT(record.readCount, 0u);
    EXPECT_EQ(tvm_tvc_probe_inspect_ntfs(open.disk, nullptr), (TVMTVCResult{1, EINVAL}));
}

}  // namespace
