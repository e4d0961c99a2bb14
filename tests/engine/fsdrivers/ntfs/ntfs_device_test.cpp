/*
 * Drives the NTFS device's operation table over image files, without a full mount except in the
 * last test. A test builds an image, plain or behind an MBR or GPT table, wraps it in an
 * ImageVolume and allocates a device on it. It then calls open, seek, pread, pwrite, ioctl or
 * close through d_ops. Results are checked against errno, the device's state bits, sectors read
 * straight from the volume, and the volume's counters, which show whether the read cache was used.
 * The volume is declared before the device, so it outlives it.
 */
#include "engine/fsdrivers/ntfs/ntfs_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "engine/fsdrivers/ntfs/ntfs_failure_recorder.h"
#include "tests/engine/fsdrivers/ntfs/image_volume.h"
#include "tests/engine/fsdrivers/ntfs/ntfs_test_tools.h"

namespace {

using ntfs_test::ImageVolume;
using ntfs_test::runCommand;
using ntfs_test::shellQuote;

// The partition commands in the tests spell this sector out as 2048, so a change here must be made
// there too.
constexpr uint64_t kPartitionSector = 2048;

// Closes only a device that is still open: some tests close it themselves or never get it open,
// and a close then fails with EBADF. An open device must be closed first, because ntfs_device_free
// refuses one.
struct DeviceFree {
    void operator()(ntfs_device* dev) const {
        if (dev->d_state & (1UL << ND_Open)) dev->d_ops->close(dev);
        ntfs_device_free(dev);
    }
};
using DevicePtr = std::unique_ptr<ntfs_device, DeviceFree>;

// The volume goes in as d_private. A successful open replaces it with an NtfsDevicePrivate, and
// close puts the volume back.
DevicePtr allocDevice(iVolume& volume) {
    return DevicePtr(ntfs_device_alloc("0:", 0, &ntfs_volume_device_operations, &volume));
}

// Valid only between a successful open and the close; at other times d_private points to the
// iVolume and this cast would misread it.
NtfsDevicePrivate& privateOf(ntfs_device* dev) { return *static_cast<NtfsDevicePrivate*>(dev->d_private); }

class NtfsDevice : public ::testing::Test {
protected:
    std::string image() const { return dir_.path("volume.img"); }

    // An NTFS file system at sector 2048 behind a table made by `tableCommand`.
    void makePartitioned(const std::string& tableCommand, uint64_t ntfsSector = kPartitionSector) {
        // The image has to exist before the tool can write a table into it. A failed ASSERT leaves
        // only this helper, so callers use ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_TRUE(ntfs_test::makeNtfs(image(), 16, ntfsSector, 8192));
        std::string output;
        ASSERT_EQ(runCommand(tableCommand, &output), 0) << output;
    }

    ntfs_test::TempDir dir_;
};

TEST_F(NtfsDevice, WholeVolumeOpensAtSectorZeroAndSeeksInsideThePartition) {
    ASSERT_TRUE(ntfs_test::makeNtfs(image(), 4));
    ImageVolume volume(image());
    DevicePtr dev = allocDevice(volume);
    ASSERT_EQ(dev->d_ops->open(dev.get(), O_RDWR), 0);
    NtfsDevicePrivate& p = privateOf(dev.get());
    EXPECT_EQ(p.partitionStart, 0);
    EXPECT_EQ(p.partitionLength, static_cast<int64_t>(volume.getSectorCount() * 512));
    EXPECT_EQ(p.sectorSize, 512u);
    // The end itself is a valid position: for a length L, seeks to 0 through L succeed, while L +
    // 1 and -1 are refused.
    EXPECT_EQ(dev->d_ops->seek(dev.get(), 0, SEEK_END), p.partitionLength);
    errno = 0;
    EXPECT_EQ(dev->d_ops->seek(dev.get(), p.partitionLength + 1, SEEK_SET), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(dev->d_ops->seek(dev.get(), -1, SEEK_SET), -1);
    EXPECT_EQ(dev->d_ops->seek(dev.get(), 0, 7), -1);
    // The device describes itself as a block device whose size is the partition's length, although
    // a plain image file lies behind it.
    struct stat st;
    EXPECT_EQ(dev->d_ops->stat(dev.get(), &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_EQ(st.st_size, p.partitionLength);
    EXPECT_EQ(dev->d_ops->close(dev.get()), 0);
    // With the volume back in d_private, the second close must notice that the device is not open
    // and fail, not treat the volume as its private state.
    EXPECT_EQ(dev->d_private, &volume);
    errno = 0;
    EXPECT_EQ(dev->d_ops->close(dev.get()), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(NtfsDevice, FirstMbrEntryIsFound) {
    ASSERT_NO_FATAL_FAILURE(makePartitioned("echo 'start=2048, size=8192, type=7' | sfdisk -q " + shellQuote(image())));
    ImageVolume volume(image());
    DevicePtr dev = allocDevice(volume);
    ASSERT_EQ(dev->d_ops->open(dev.get(), O_RDONLY), 0);
    // Both values are bytes taken from the table entry: start 2048 * 512 = 1048576, length 8192 *
    // 512 = 4194304.
    EXPECT_EQ(privateOf(dev.get()).partitionStart, 2048 * 512);
    EXPECT_EQ(privateOf(dev.get()).partitionLength, 8192 * 512);
    EXPECT_TRUE(dev->d_state & (1UL << ND_ReadOnly));
}

TEST_F(NtfsDevice, SecondMbrEntryIsNotSearched) {
    // The first entry covers sectors 1024 to 2047 and holds no NTFS; the file system lies behind
    // the second.
    makePartitioned("printf 'start=1024, size=1024, type=83\\nstart=2048, size=8192, type=7\\n' | sfdisk -q " +
                    shellQuote(image()));
    ImageVolume volume(image());
    DevicePtr dev = allocDevice(volume);
    EXPECT_EQ(dev->d_ops->open(dev.get(), O_RDWR), -1);
    // A failed open must leave the volume in d_private, as it was after allocation.
    EXPECT_EQ(dev->d_private, &volume);
}

TEST_F(NtfsDevice, GptEntriesAreWalkedToTheNtfsPartition) {
    // "-a 1" turns off sgdisk's alignment, so partition 1 can start at sector 34. Only the third
    // partition holds NTFS, so the walk has to pass two others.
    ASSERT_NO_FATAL_FAILURE(
        makePartitioned("sgdisk -a 1 -n 1:34:1023 -n 2:1024:2047 -n 3:2048:10239 " + shellQuote(image())));
    ImageVolume volume(image());
    DevicePtr dev = allocDevice(volume);
    ASSERT_EQ(dev->d_ops->open(dev.get(), O_RDWR), 0);
    EXPECT_EQ(privateOf(dev.get()).partitionStart, 2048 * 512);
    // GPT ranges include their last sector: 10239 - 2048 + 1 = 8192 sectors.
    EXPECT_EQ(privateOf(dev.get()).partitionLength, 8192 * 512);
}

TEST_F(NtfsDevice, GptHeaderWithBadCrcIsRefused) {
    ASSERT_NO_FATAL_FAILURE(makePartitioned("sgdisk -a 1 -n 1:2048:10239 " + shellQuote(image())));
    // A reserved header byte changes, the stored CRC stays.
    ASSERT_EQ(runCommand("printf '\\001' | dd of=" + shellQuote(image()) + " bs=1 seek=532 conv=notrunc status=none"),
              0);
    ImageVolume volume(image());
    DevicePtr dev = allocDevice(volume);
    EXPECT_EQ(dev->d_ops->open(dev.get(), O_RDWR), -1);
}

TEST_F(NtfsDevice, HostileGptSizesAreRefused) {
    ASSERT_NO_FATAL_FAILURE(makePartitioned("sgdisk -a 1 -n 1:2048:10239 " + shellQuote(image())));
    // Entry count 0xFFFFFFFF with a matching header CRC.
    const std::string script =
        "import struct,sys,zlib\n"
        "f=open(sys.argv[1],'r+b'); f.seek(512); h=bytearray(f.read(92))\n"
        "h[80:84]=struct.pack('<I',0xFFFFFFFF); h[16:20]=b'\\0'*4\n"
        "h[16:20]=struct.pack('<I',zlib.crc32(bytes(h))); f.seek(512); f.write(h)\n";
    // The header CRC is computed with its own field zeroed, as GPT defines it, so a CRC mismatch
    // in the header cannot be what refuses this image. At 128 bytes an entry, the claimed table
    // would take about 512 GiB.
    ASSERT_EQ(runCommand("python3 -c " + shellQuote(script) + " " + shellQuote(image())), 0);
    ImageVolume volume(image());
    DevicePtr dev = allocDevice(volume);
    EXPECT_EQ(dev->d_ops->open(dev.get(), O_RDWR), -1);
}

TEST_F(NtfsDevice, UnalignedWriteReadsModifiesAndWritesTheSector) {
    ASSERT_TRUE(ntfs_test::makeNtfs(image(), 4));
    ImageVolume volume(image());
    DevicePtr dev = allocDevice(volume);
    ASSERT_EQ(dev->d_ops->open(dev.get(), O_RDWR), 0);
    std::vector<uint8_t> before(512);
    // Read from the volume and not through the device, so the comparison does not depend on the
    // code under test.
    ASSERT_EQ(volume.readSectors(0, before.data(), 1), 0);
    const uint8_t byte = 0x5A;
    // One byte at offset 5 is less than a sector, so sector 0 has to be read, changed in that byte
    // and written back whole.
    EXPECT_EQ(dev->d_ops->pwrite(dev.get(), &byte, 1, 5), 1);
    EXPECT_TRUE(dev->d_state & (1UL << ND_Dirty));
    std::vector<uint8_t> after(512);
    ASSERT_EQ(volume.readSectors(0, after.data(), 1), 0);
    before[5] = byte;
    EXPECT_EQ(after, before);
    // An unaligned read sees it too and advances the position.
    ASSERT_EQ(dev->d_ops->seek(dev.get(), 3, SEEK_SET), 3);
    uint8_t three[3];
    EXPECT_EQ(dev->d_ops->read(dev.get(), three, 3), 3);
    EXPECT_EQ(three[2], byte);
    // The read began at 3 and took bytes 3, 4 and 5, so the written byte is the last of the three
    // and the position is now 6.
    EXPECT_EQ(privateOf(dev.get()).position, 6);
    EXPECT_EQ(dev->d_ops->sync(dev.get()), 0);
    EXPECT_FALSE(dev->d_state & (1UL << ND_Dirty));
}

TEST_F(NtfsDevice, WritesAcrossSectorsKeepTheBytesAround) {
    ASSERT_TRUE(ntfs_test::makeNtfs(image(), 4));
    ImageVolume volume(image());
    DevicePtr dev = allocDevice(volume);
    ASSERT_EQ(dev->d_ops->open(dev.get(), O_RDWR), 0);
    // 1 MiB is a multiple of 512, so the offset alone decides the alignment. 500 + 12 ends exactly
    // on a sector boundary; 500 + 700 = 1200 touches part of the first sector, all of the second
    // and part of the third. The largest case, 512 + 1024 = 1536, stays inside the 2048 bytes
    // compared.
    const int64_t base = 1024 * 1024;
    std::vector<uint8_t> original(2048);
    ASSERT_EQ(dev->d_ops->pread(dev.get(), original.data(), 2048, base), 2048);
    for (const int64_t offset : {int64_t{0}, int64_t{100}, int64_t{500}, int64_t{512}}) {
        for (const int64_t length : {int64_t{1}, int64_t{12}, int64_t{512}, int64_t{700}, int64_t{1024}}) {
            std::vector<uint8_t> data(length, static_cast<uint8_t>(offset + length));
            ASSERT_EQ(dev->d_ops->pwrite(dev.get(), data.data(), length, base + offset), length);
            // The expected bytes build up over the loops, so each comparison also checks that
            // earlier writes survived.
            std::copy(data.begin(), data.end(), original.begin() + offset);
            std::vector<uint8_t> now(2048);
            ASSERT_EQ(dev->d_ops->pread(dev.get(), now.data(), 2048, base), 2048);
            ASSERT_EQ(now, original) << offset << "+" << length;
        }
    }
}

TEST_F(NtfsDevice, ReadOnlyDeviceRefusesWrites) {
    ASSERT_TRUE(ntfs_test::makeNtfs(image(), 4));
    ImageVolume volume(image());
    DevicePtr dev = allocDevice(volume);
    ASSERT_EQ(dev->d_ops->open(dev.get(), O_RDONLY), 0);
    const uint8_t byte = 1;
    errno = 0;
    EXPECT_EQ(dev->d_ops->pwrite(dev.get(), &byte, 1, 5), -1);
    EXPECT_EQ(errno, EROFS);
    // A whole aligned sector needs no read first, so it may take another path than the single
    // byte; both must be refused.
    std::vector<uint8_t> sector(512);
    errno = 0;
    EXPECT_EQ(dev->d_ops->pwrite(dev.get(), sector.data(), 512, 0), -1);
    EXPECT_EQ(errno, EROFS);
}

TEST_F(NtfsDevice, PrivateRequestSetsTheCachePriority) {
    ASSERT_TRUE(ntfs_test::makeNtfs(image(), 4));
    ImageVolume volume(image());
    DevicePtr dev = allocDevice(volume);
    // The request carries its own volume pointer. The first call comes before open, while
    // d_private is still the volume and no private state exists.
    NtfsDeviceRequest request{kNtfsSetReadCachePriority, 2, &volume};
    EXPECT_EQ(dev->d_ops->ioctl(dev.get(), kNtfsDeviceRequest, &request), 0);  // also before open
    EXPECT_EQ(volume.readCachePriority, 2u);
    request.subRequest = 17;
    EXPECT_EQ(dev->d_ops->ioctl(dev.get(), kNtfsDeviceRequest, &request), -1);
    errno = 0;
    EXPECT_EQ(dev->d_ops->ioctl(dev.get(), 0x1234, &request), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
}

TEST_F(NtfsDevice, SectorsCachedWithPriorityAreServedLaterWithoutVolumeReads) {
    ASSERT_TRUE(ntfs_test::makeNtfs(image(), 4));
    ImageVolume volume(image());
    DevicePtr dev = allocDevice(volume);
    ASSERT_EQ(dev->d_ops->open(dev.get(), O_RDWR), 0);
    volume.readCachePriority = 1;
    std::vector<uint8_t> sector(512);
    // Opening the device already read sectors, so only the difference in the counter means
    // anything.
    const uint64_t before = volume.sectorReads;
    ASSERT_EQ(dev->d_ops->pread(dev.get(), sector.data(), 512, 64 * 512), 512);
    EXPECT_EQ(volume.sectorReads - before, 512u);  // read-ahead of 256 KiB
    volume.readCachePriority = 0;
    // Sector 100 lies 36 sectors after the one requested, within the 512 (256 KiB / 512) already
    // fetched, so the counter must not move.
    const uint64_t cached = volume.sectorReads;
    ASSERT_EQ(dev->d_ops->pread(dev.get(), sector.data(), 512, 100 * 512), 512);
    EXPECT_EQ(volume.sectorReads, cached);
    // Without priority a miss reads exactly the request and adds nothing.
    ASSERT_EQ(dev->d_ops->pread(dev.get(), sector.data(), 512, 4000 * 512), 512);
    ASSERT_EQ(dev->d_ops->pread(dev.get(), sector.data(), 512, 4000 * 512), 512);
    // Sector 4000 was read twice and missed twice, one sector each time; had the first miss been
    // cached, this would be cached + 1.
    EXPECT_EQ(volume.sectorReads, cached + 2);
}

TEST_F(NtfsDevice, WrittenSectorsRefreshTheCache) {
    ASSERT_TRUE(ntfs_test::makeNtfs(image(), 4));
    ImageVolume volume(image());
    DevicePtr dev = allocDevice(volume);
    ASSERT_EQ(dev->d_ops->open(dev.get(), O_RDWR), 0);
    volume.readCachePriority = 1;
    std::vector<uint8_t> sector(512);
    ASSERT_EQ(dev->d_ops->pread(dev.get(), sector.data(), 512, 10 * 512), 512);
    // With priority off, the write and the read after it have only the earlier read-ahead to be
    // served from.
    volume.readCachePriority = 0;
    std::vector<uint8_t> data(512, 0xC3);
    ASSERT_EQ(dev->d_ops->pwrite(dev.get(), data.data(), 512, 10 * 512), 512);
    const uint64_t reads = volume.sectorReads;
    ASSERT_EQ(dev->d_ops->pread(dev.get(), sector.data(), 512, 10 * 512), 512);
    // An unchanged counter shows the bytes came from the cache; the next check shows they are the
    // new ones, not those cached before the write.
    EXPECT_EQ(volume.sectorReads, reads);
    EXPECT_EQ(sector, data);
}

TEST_F(NtfsDevice, ManyReadAheadsStayWithinTwentyEntriesAndReturnTheRightBytes) {
    ASSERT_TRUE(ntfs_test::makeNtfs(image(), 16));
    ImageVolume volume(image());
    DevicePtr dev = allocDevice(volume);
    ASSERT_EQ(dev->d_ops->open(dev.get(), O_RDWR), 0);
    volume.readCachePriority = 1;
    std::vector<uint8_t> viaCache(512);
    std::vector<uint8_t> direct(512);
    for (uint64_t i = 0; i < 60; ++i) {
        // The stride scatters the reads so that they need many separate read-aheads. The remainder
        // is at most the sector count minus 2, so the last sector is never requested.
        const uint64_t sector = (i * 7919) % (volume.getSectorCount() - 1);
        ASSERT_EQ(dev->d_ops->pread(dev.get(), viaCache.data(), 512, static_cast<int64_t>(sector * 512)), 512);
        ASSERT_EQ(volume.readSectors(sector, direct.data(), 1), 0);
        ASSERT_EQ(viaCache, direct) << sector;
    }
    // Sixty reads fill the cache to its limit, so the count is exactly 20 and not merely below it.
    EXPECT_EQ(volume.readCache.count, 20u);
}

TEST_F(NtfsDevice, FailedVolumeReadIsRecordedAsAReadFailure) {
    ASSERT_TRUE(ntfs_test::makeNtfs(image(), 4));
    ImageVolume volume(image());
    DevicePtr dev = allocDevice(volume);
    ASSERT_EQ(dev->d_ops->open(dev.get(), O_RDWR), 0);
    // Set after open, whose own reads must still succeed; sector 200 is then within the failing
    // range.
    volume.failReadsFrom = 100;
    const uint64_t token = ntfs_failure_scope_begin();
    std::vector<uint8_t> sector(512);
    EXPECT_EQ(dev->d_ops->pread(dev.get(), sector.data(), 512, 200 * 512), -1);
    TVMNTFSOpenDiagnostic out{};
    ntfs_failure_scope_end(token, &out);
    ntfs_failure_clear_last();
    EXPECT_EQ(out.kind, 1u);
    EXPECT_EQ(out.detail, 4u);
    EXPECT_EQ(out.ntfsErrno, EIO);
}

// libntfs-3g itself mounts each layout read-only through the device.
TEST_F(NtfsDevice, LibraryMountsEveryLayoutReadOnly) {
    // An empty string means no partition table; the others end in a space because the quoted image
    // path is appended.
    const std::string layouts[] = {
        "",
        "echo 'start=2048, size=8192, type=7' | sfdisk -q ",
        "sgdisk -a 1 -n 1:34:2047 -n 2:2048:10239 ",
    };
    for (const std::string& table : layouts) {
        if (table.empty()) {
            ASSERT_TRUE(ntfs_test::makeNtfs(image(), 4));
        } else {
            ASSERT_NO_FATAL_FAILURE(makePartitioned(table + shellQuote(image())));
        }
        ImageVolume volume(image(), true);
        // A raw pointer and not a DevicePtr, since ntfs_umount closes and frees the device; a
        // DevicePtr would free it a second time.
        ntfs_device* dev = ntfs_device_alloc("0:", 0, &ntfs_volume_device_operations, &volume);
        ntfs_volume* vol = ntfs_device_mount(dev, NTFS_MNT_RDONLY);
        ASSERT_NE(vol, nullptr) << table << ": " << strerror(errno);
        EXPECT_EQ(vol->dev, dev);
        ntfs_inode* root = ntfs_inode_open(vol, FILE_root);
        EXPECT_NE(root, nullptr);
        if (root) ntfs_inode_close(root);
        EXPECT_EQ(ntfs_umount(vol, FALSE), 0);
        // The next layout starts from a new file, so nothing of this one's table remains in it.
        std::filesystem::remove(image());
    }
}

}  // namespace
