/*
 * Checks TVCSectorDisk in two ways. The Real tests build a container from known plaintext and read
 * it back through the engine; the Fake tests put FakeEngine hooks in place of the open and close
 * calls to force errors, a cancellation and a late close. Calls expected to fail mostly go through
 * helpers that turn the exception into a value to compare. The utility queue is shared by the
 * tests and a released disk closes there, so draining it matters in the last test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "engine/interface/errors/tvc_sector_failure.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/random/random_uuid.h"
#include "sector/tvc_sector_disk.h"
#include "tests/sector/fake_engine.h"
#include "tests/support/interface_support.h"
#include "tests/support/plaintext_container.h"
#include "tests/support/shell_command.h"

namespace tessarine {
namespace {

using testing::FakeEngine;
using testing::PlaintextContainer;
using testing::ScopedMainThread;
using testing::TemporaryFolder;

constexpr char kDiskPassword[] = "sector disk";

TVCSectorDisk::Credentials diskCredentials() {
    // The size drops the terminating zero byte: 12 bytes in the array, 11 in the span. The span
    // points into a constant with static storage, so it stays valid after the return.
    return {std::span(reinterpret_cast<const uint8_t*>(kDiskPassword), sizeof kDiskPassword - 1), {}, {}};
}

std::shared_ptr<TVCSectorDisk> openReadOnly(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto disk = TVCSectorDisk::open(fd, diskCredentials(), true);
    ::close(fd);  // the engine keeps its own duplicate
    return disk;
}

// A plaintext volume taken from an image file made by a file-system tool.
PlaintextContainer::Filler imageFiller(const std::string& image) {
    return [image](uint64_t firstSector, uint8_t* plaintext, uint64_t sectorCount) {
        std::ifstream in(image, std::ios::binary);
        in.seekg(std::streamoff(firstSector * 512));
        in.read(reinterpret_cast<char*>(plaintext), std::streamsize(sectorCount * 512));
        // Whatever the image doesn't cover becomes zeros, so a container may be larger than its
        // image. Past the end gcount() is 0 and the whole buffer is cleared.
        std::fill(plaintext + in.gcount(), plaintext + sectorCount * 512, 0);
    };
}

std::vector<uint8_t> fileBytes(const std::string& path, uint64_t offset, size_t count) {
    std::vector<uint8_t> bytes(count);
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff(offset));
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(count));
    // Shrinks to what was really read, so a range past the end of the file gives fewer bytes, or
    // none.
    bytes.resize(size_t(in.gcount()));
    return bytes;
}

// Gives the result carried by a TVCSectorFailure, or {0, 0} when the call returns normally. Other
// exceptions pass through and fail the test.
template <class Call>
TVMTVCResult sectorFailureOf(Call&& call) {
    try {
        call();
    } catch (const TVCSectorFailure& failure) {
        return failure.result();
    }
    return {0, 0};
}

template <class Call>
int diskPosixCodeOf(Call&& call) {
    try {
        call();
    } catch (const PlatformError& error) {
        return error.errorCode();
    }
    return 0;
}

TEST(TVCSectorDiskReal, ReadsTheMkfsFatVolumeByteForByte) {
    TemporaryFolder folder;
    const std::string image = folder.file("fat32.img");
    testing::mustRun("truncate -s 40M " + image + " && mkfs.fat -F 32 -n SECTORS " + image);
    PlaintextContainer container(folder.file("fat32.tvc"), 41 * 1024 * 1024, kDiskPassword, imageFiller(image));
    auto disk = openReadOnly(container.path());

    const auto& geometry = disk->geometry();
    EXPECT_EQ(geometry.size, container.dataSize());
    EXPECT_EQ(geometry.sectorSize, 512u);
    EXPECT_EQ(geometry.mode, TVCSectorGeometry::kModeXTS);
    EXPECT_TRUE(disk->readOnly());

    std::vector<uint8_t> sector(512);
    for (uint64_t index : {uint64_t(0), uint64_t(5), geometry.size / 512 - 1}) {
        ASSERT_EQ(disk->read(sector, index * 512), 512u) << index;
        auto expected = fileBytes(image, index * 512, 512);
        expected.resize(512, 0);  // the container is a little larger than the image
        EXPECT_EQ(sector, expected) << index;
    }
    std::vector<uint8_t> ten(10);
    // Bytes 510 to 519 cross a sector boundary: two come from sector 0 and eight from sector 1.
    ASSERT_EQ(disk->read(ten, 510), 10u);
    EXPECT_EQ(ten, fileBytes(image, 510, 10));
    std::vector<uint8_t> straddle(4096);
    // A read that runs past the end is cut to the 100 bytes left; one that starts at the end gives
    // 0 rather than an error.
    EXPECT_EQ(disk->read(straddle, geometry.size - 100), 100u);
    EXPECT_EQ(disk->read(straddle, geometry.size), 0u);
    EXPECT_EQ(disk->read(std::span<uint8_t>(), 0), 0u);

    // The refused write is checked as a sector failure, while the calls after close() below are
    // caught as a PlatformError, hence the two helpers.
    EXPECT_EQ(sectorFailureOf([&] { disk->write(ten, 0); }), (TVMTVCResult{1, EROFS}));
    disk->close();
    // A second close must do nothing; an exception here would fail the test.
    disk->close();
    EXPECT_EQ(diskPosixCodeOf([&] { disk->read(ten, 0); }), EBADF);
    // Even on a closed disk this call answers EROFS, not EBADF.
    EXPECT_EQ(diskPosixCodeOf([&] { disk->inspectNTFSReadOnly(); }), EROFS);
}

TEST(TVCSectorDiskReal, PatternedVolumeAndTheMainThread) {
    TemporaryFolder folder;
    PlaintextContainer container(folder.file("pattern.tvc"), 2 * 1024 * 1024, kDiskPassword,
                                 &PlaintextContainer::pattern);
    auto disk = openReadOnly(container.path());
    std::vector<uint8_t> bytes(3000);
    // Offset 12345 is byte 57 of sector 24 and the last byte read lies in sector 29, so both ends
    // are unaligned.
    ASSERT_EQ(disk->read(bytes, 12345), bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], PlaintextContainer::patternByte(12345 + i)) << i;

    // In this edition the engine refuses source opens.
    struct FileSource final : TVCReadOnlySource {
        uint64_t length() const override { return 1 << 20; }
        size_t read(void*, size_t, uint64_t) override { return 0; }
        void verify() override {}
    };
    EXPECT_EQ(sectorFailureOf([&] { TVCSectorDisk::open(std::make_shared<FileSource>(), diskCredentials()); }),
              (TVMTVCResult{1, EACCES}));

    const int fd = ::open(container.path().c_str(), O_RDONLY | O_CLOEXEC);
    const std::vector<TVCCredential> protecting = {{"hidden", {}, {}}};
    // Protecting credentials are refused with EINVAL for a read-only open and with ENOTSUP for a
    // writable one.
    EXPECT_EQ(diskPosixCodeOf([&] { TVCSectorDisk::open(fd, diskCredentials(), true, {protecting, {}}); }), EINVAL);
    EXPECT_EQ(diskPosixCodeOf([&] { TVCSectorDisk::open(fd, diskCredentials(), false, {protecting, {}}); }), ENOTSUP);

    // From here to the end of the scope this thread counts as the main one, where each of these
    // calls must answer EDEADLK. Being declared last, the object is destroyed before disk, so the
    // disk is released after the main-thread state has ended.
    ScopedMainThread main;
    EXPECT_EQ(diskPosixCodeOf([&] { disk->read(bytes, 0); }), EDEADLK);
    EXPECT_EQ(diskPosixCodeOf([&] { disk->write(bytes, 0); }), EDEADLK);
    EXPECT_EQ(diskPosixCodeOf([&] { disk->synchronize(); }), EDEADLK);
    EXPECT_EQ(diskPosixCodeOf([&] { disk->inspectNTFSReadOnly(); }), EDEADLK);
    EXPECT_EQ(diskPosixCodeOf([&] { disk->close(); }), EDEADLK);
    EXPECT_EQ(diskPosixCodeOf([&] { TVCSectorDisk::open(fd, diskCredentials(), true); }), EDEADLK);
    ::close(fd);
}

TEST(TVCSectorDiskReal, InspectsAnMkntfsVolume) {
    TemporaryFolder folder;
    const std::string image = folder.file("ntfs.img");
    testing::mustRun("truncate -s 8M " + image + " && mkntfs -F -q -Q " + image);
    PlaintextContainer container(folder.file("ntfs.tvc"), 9 * 1024 * 1024, kDiskPassword, imageFiller(image));
    auto disk = openReadOnly(container.path());
    const TVMNTFSInspection record = disk->inspectNTFSReadOnly();
    EXPECT_EQ(record.mountStatus, 0);
    EXPECT_GT(record.bytesRead, 0u);
    EXPECT_EQ(record.writeAttempts, 0u);
}

// Sources whose read fails, and the error the failure carries.
struct ThrowingSource final : TVCReadOnlySource {
    // The function runs inside read(); if it returns without throwing, the read answers 0 bytes.
    explicit ThrowingSource(std::function<void()> fail) : fail(std::move(fail)) {}
    uint64_t length() const override { return 4096; }
    size_t read(void*, size_t, uint64_t) override {
        fail();
        return 0;
    }
    void verify() override {}
    std::function<void()> fail;
};

TEST(TVCSectorDiskFake, SourceErrorsReachTheFailureAndTheCallbackAnswersTheirCode) {
    FakeEngine engine;
    int32_t answered = -1;
    engine.openSource = [&](const TVMTVCReadOnlyIO* io, TVMTVCDisk**, TVMTVCProbeInfo*) {
        uint8_t buffer[16];
        // Preset to a value the callback must overwrite, so the 0 checked below comes from the
        // callback.
        size_t delivered = 99;
        answered = io->read(io->context, 0, buffer, sizeof buffer, &delivered);
        EXPECT_EQ(delivered, 0u);
        return TVMTVCResult{1, answered};
    };
    auto posixSource = std::make_shared<ThrowingSource>([] { throw PlatformError::posix(ENXIO); });
    try {
        TVCSectorDisk::open(posixSource, diskCredentials());
        FAIL() << "opened";
    } catch (const TVCSectorFailure& failure) {
        EXPECT_EQ(answered, ENXIO);
        EXPECT_EQ(failure.result(), (TVMTVCResult{1, ENXIO}));
        ASSERT_TRUE(failure.underlying);
        EXPECT_EQ(failure.underlying->errorCode(), ENXIO);
    }
    // A cancellation thrown by the source isn't reported as one; it becomes EIO.
    auto otherSource = std::make_shared<ThrowingSource>([] { throw CancellationError(); });
    EXPECT_EQ(sectorFailureOf([&] { TVCSectorDisk::open(otherSource, diskCredentials()); }), (TVMTVCResult{1, EIO}));
    EXPECT_EQ(answered, EIO);
}

TEST(TVCSectorDiskFake, SuccessAfterCancellationClosesTheNewHandle) {
    // The cleanup close can succeed or fail, and that decides which error the caller sees.
    for (const TVMTVCResult closeAnswer : {TVMTVCResult{0, 0}, TVMTVCResult{1, EIO}}) {
        FakeEngine engine;
        TVCSectorOpenCancellation token(randomUuid(), false, std::nullopt);
        engine.openDescriptor = [&](int, TVMTVCDisk** slot, TVMTVCProbeInfo*) {
            *slot = testing::fakeDiskHandle();
            // Cancels after the handle exists but before the engine call returns, so the open
            // succeeds with a token already cancelled.
            token.cancel();
            return TVMTVCResult{0, 0};
        };
        int closes = 0;
        engine.close = [&](TVMTVCDisk** slot) {
            EXPECT_EQ(*slot, testing::fakeDiskHandle());
            ++closes;
            if (closeAnswer == TVMTVCResult{0, 0}) *slot = nullptr;
            return closeAnswer;
        };
        if (closeAnswer == TVMTVCResult{0, 0}) {
            EXPECT_THROW(TVCSectorDisk::open(3, diskCredentials(), true, {}, &token), CancellationError);
        } else {
            // A failed close takes precedence over the cancellation.
            EXPECT_EQ(sectorFailureOf([&] { TVCSectorDisk::open(3, diskCredentials(), true, {}, &token); }),
                      closeAnswer);
        }
        // One attempt, also when the close failed: no retry and no second close from a destructor.
        EXPECT_EQ(closes, 1);
    }
}

TEST(TVCSectorDiskFake, ReleasedDiskIsClosedOnceOnTheUtilityQueueWithItsSourceAlive) {
    utilityQueue().drain();  // disks released by earlier tests close through the real engine
    FakeEngine engine;
    engine.openSource = [](const TVMTVCReadOnlyIO*, TVMTVCDisk** slot, TVMTVCProbeInfo* info) {
        *slot = testing::fakeDiskHandle();
        info->size = 4096;
        info->sectorSize = 512;
        return TVMTVCResult{0, 0};
    };
    auto source = std::make_shared<ThrowingSource>([] {});
    std::weak_ptr<TVCReadOnlySource> watched = source;
    int closes = 0;
    bool onUtilityQueue = false;
    bool sourceAlive = false;
    engine.close = [&](TVMTVCDisk** slot) {
        ++closes;
        onUtilityQueue = utilityQueue().isCurrent();
        sourceAlive = !watched.expired();
        *slot = nullptr;
        return TVMTVCResult{0, 0};
    };
    {
        // Moved in, so the test holds no owning reference and the end of this scope releases the
        // disk.
        auto disk = TVCSectorDisk::open(std::move(source), diskCredentials());
        EXPECT_EQ(disk->geometry().size, 4096u);
    }
    // Waits for the queued close; the flags must not be read, nor the fake engine destroyed,
    // before it has run.
    utilityQueue().drain();
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(onUtilityQueue);
    EXPECT_TRUE(sourceAlive);
    // Gone once the close is over: the source lives as long as the close needs it and no longer.
    EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace tessarine
