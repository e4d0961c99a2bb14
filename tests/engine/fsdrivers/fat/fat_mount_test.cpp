/*
 * Mounts FAT and exFAT images through the driver and compares the geometry it works out with what
 * fsck.fat and dump.exfat report. Images come from the mkfs tools, go behind an MBR or GPT where
 * the layout asks for it, and are opened as a MountedDrive, whose result and fs fields the tests
 * read. Other tests patch a few bytes before mounting, or make a read fail, and expect a
 * particular FATRESULT. Patches to a partitioned disk use offsets from the start of the disk, not
 * of the file system.
 */
#include <gtest/gtest.h>

#include <functional>

#include "engine/fsdrivers/fat/fat_chain.h"
#include "tests/engine/fsdrivers/fat/fat_images.h"

namespace fattest {
namespace {

// One image to make and the type the driver must see in it. A case with patchedTotal also needs
// clusters, because that number then replaces the count fsck.fat gave.
struct FatCase {
    const char* label;
    const char* mkfsArguments;
    // Size of the image in 512-byte sectors when mkfs.fat runs.
    uint64_t sectors;
    uint64_t patchedTotal;  // 0: as mkfs.fat made it
    uint8_t type;
    uint64_t clusters;  // 0: whatever mkfs.fat chose
};

// The cluster-count thresholds need counts that mkfs.fat refuses for the
// type it writes; those images get their total-sector field moved by a few
// sectors after mkfs.fat made them with explicit geometry.
const FatCase kFatCases[] = {
    {"fat12", "-F 12", 4096, 0, FS_FAT12, 0},
    {"fat16", "-F 16 -s 1", 16384, 0, FS_FAT16, 0},
    {"fat32", "-F 32 -s 1", 66600, 0, FS_FAT32, 0},
    {"fat12-4085", "-a -F 12 -s 1 -f 2 -r 512 -R 1", 4141, 4142, FS_FAT12, 4085},
    {"fat16-4086", "-a -F 16 -s 1 -f 2 -r 512 -R 1", 4157, 4151, FS_FAT16, 4086},
    {"fat16-65525", "-a -F 16 -s 1 -f 2 -r 512 -R 1", 66069, 66070, FS_FAT16, 65525},
    {"fat32-65526", "-a -F 32 -s 1 -f 2 -R 32", 66582, 0, FS_FAT32, 65526},
};

// Makes the image; facts are what fsck.fat -v reports of the image as
// mkfs.fat made it (moving the end of the volume changes only the count).
std::string makeFatImage(const TempDir& dir, const FatCase& c, FsckFacts* facts) {
    // Labels double as file names, so they must differ from case to case.
    std::string image = dir.file(std::string(c.label) + ".img");
    mustRun("truncate -s " + std::to_string(c.sectors * 512) + " " + image);
    mustRun("mkfs.fat " + std::string(c.mkfsArguments) + " " + image);
    *facts = fsckFacts(image);
    // The new total is the sectors before the data area plus the wanted clusters. For fat16-65525
    // that is 1 reserved sector, two FATs of 256 and a root of 32, or 545, plus 65525 one-sector
    // clusters: 66070.
    if (c.patchedTotal) {
        // The total lives in the 16-bit field at 19 when that is nonzero, otherwise in the 32-bit
        // field at 32. A total of 4142 goes into the first; 66070 does not fit 16 bits and goes
        // into the second.
        std::vector<uint8_t> boot = readHead(image, 512);
        if (boot[19] | boot[20])
            patchFile(image, 19, le16(static_cast<uint16_t>(c.patchedTotal)));
        else
            patchFile(image, 32, le32(static_cast<uint32_t>(c.patchedTotal)));
        // Keeps the file as long as the volume claims to be. Growing from 4141 to 4142 sectors
        // gives the added last cluster a real place in the image.
        std::filesystem::resize_file(image, c.patchedTotal * 512);
        facts->clusters = c.clusters;
    }
    return image;
}

// The count is returned and the status goes out through `result`, so callers check both. The fs
// pointer is only there because f_freespace takes one.
uint32_t freeClusters(MountedDrive& drive, FATRESULT* result) {
    uint32_t count = 0;
    FATFS* fs = nullptr;
    *result = f_freespace(drive.prefix(), &count, &fs);
    return count;
}

TEST(FatMount, MkfsImagesMountWithTheirGeometryBareAndPartitioned) {
    TempDir dir;
    for (const FatCase& c : kFatCases) {
        FsckFacts facts;
        std::string image = makeFatImage(dir, c, &facts);
        // For patched images the count was just copied from the case, so this only says something
        // about fat32-65526, where mkfs.fat itself must hit the wanted number. The driver's own
        // count is checked further down.
        if (c.clusters) {
            ASSERT_EQ(facts.clusters, c.clusters) << c.label;
        }
        for (Layout layout : {Layout::bare, Layout::mbr, Layout::gpt}) {
            SCOPED_TRACE(std::string(c.label) + " layout " + std::to_string(static_cast<int>(layout)));
            // Every layout but the bare one rebuilds the same disk.img; the drive of the previous
            // round is already gone by then.
            MountedDrive drive(placeOnDisk(dir, image, layout, false));
            ASSERT_EQ(drive.result, FAT_OK);
            uint64_t start = layout == Layout::bare ? 0 : kPartitionStart;
            EXPECT_EQ(drive.fs.fsType, c.type);
            EXPECT_EQ(drive.fs.volumeStart, start);
            // The tools count sectors from the start of the file system and the driver from the
            // start of the disk, hence the added start.
            EXPECT_EQ(drive.fs.fatStart, start + facts.fatSector);
            EXPECT_EQ(drive.fs.dataStart, start + facts.dataSector);
            EXPECT_EQ(drive.fs.clusterSectors * 512u, facts.clusterBytes);
            // The first two FAT entries belong to no cluster, so 4085 clusters mean 4087 entries.
            EXPECT_EQ(drive.fs.fatEntryCount - 2, facts.clusters);
            FATRESULT result;
            EXPECT_EQ(freeClusters(drive, &result), facts.clusters - facts.used);
            EXPECT_EQ(result, FAT_OK);
            // Taken after the first count, so a single disk read by the second call would show.
            uint64_t reads = drive.volume().reads;
            EXPECT_EQ(freeClusters(drive, &result), facts.clusters - facts.used);  // kept, not counted again
            EXPECT_EQ(drive.volume().reads, reads);
        }
    }
}

// The exFAT counterpart, with dump.exfat as the reference. It reports free clusters directly, so
// nothing has to be subtracted.
TEST(FatMount, MkfsExfatImagesMountWithTheirGeometryBareAndPartitioned) {
    TempDir dir;
    for (const char* size : {"8M", "40M"}) {
        std::string image = dir.file(std::string("exfat-") + size + ".img");
        mustRun(std::string("truncate -s ") + size + " " + image);
        mustRun("mkfs.exfat " + image);
        DumpFacts facts = dumpFacts(image);
        for (Layout layout : {Layout::bare, Layout::mbr, Layout::gpt}) {
            SCOPED_TRACE(std::string(size) + " layout " + std::to_string(static_cast<int>(layout)));
            MountedDrive drive(placeOnDisk(dir, image, layout, true));
            ASSERT_EQ(drive.result, FAT_OK);
            uint64_t start = layout == Layout::bare ? 0 : kPartitionStart;
            EXPECT_EQ(drive.fs.fsType, FS_EXFAT);
            EXPECT_EQ(drive.fs.volumeStart, start);
            EXPECT_EQ(drive.fs.fatStart, start + facts.fatOffset);
            EXPECT_EQ(drive.fs.dataStart, start + facts.heapOffset);
            EXPECT_EQ(drive.fs.fatEntryCount - 2, facts.clusters);
            EXPECT_EQ(drive.fs.rootStart, facts.rootCluster);
            // The tool gives the cluster size as a power of two: a shift of 3 means 8 sectors.
            EXPECT_EQ(drive.fs.clusterSectors, 1u << facts.clusterShift);
            EXPECT_EQ(drive.fs.fatCount, 1);
            FATRESULT result;
            EXPECT_EQ(freeClusters(drive, &result), facts.freeClusters);
            EXPECT_EQ(result, FAT_OK);
        }
    }
}

TEST(FatMount, DrivePrefixes) {
    TempDir dir;
    std::string image = dir.file("p.img");
    mustRun("truncate -s 2M " + image + " && mkfs.fat -F 12 " + image);
    // Mounted as drive 0, the number that "0:" names below.
    MountedDrive drive(image, 0);
    ASSERT_EQ(drive.result, FAT_OK);
    struct Case {
        const char* path;
        FATRESULT expected;
    };
    // A path without a colon goes to the mounted drive. What stands before a colon must be exactly
    // one digit; "7:" has that form but no volume behind it, so it gets a different error.
    const Case cases[] = {{"0:", FAT_OK},
                          {"", FAT_OK},
                          {"\\x", FAT_OK},
                          {"10:", FAT_INVALID_DRIVE},
                          {":x", FAT_INVALID_DRIVE},
                          {"a:", FAT_INVALID_DRIVE},
                          {"7:", FAT_NOT_REGISTERED}};
    for (const Case& c : cases) {
        std::vector<uint16_t> path = utf16(c.path);
        uint32_t count = 0;
        FATFS* fs = nullptr;
        EXPECT_EQ(f_freespace(path.data(), &count, &fs), c.expected) << c.path;
    }
    // A null path is refused as an invalid drive and not read as an empty one.
    EXPECT_EQ(fatfs_mount(&drive.fs, nullptr, 0), FAT_INVALID_DRIVE);
}

// Images made by the tools, then changed in one place.
struct Damage {
    const char* label;
    bool exfat;
    Layout layout;
    // Runs after the image has been placed, so it gets the whole disk; when bare, that is the file
    // system image itself.
    std::function<void(const std::string& disk)> change;
    FATRESULT expected;
};

TEST(FatMount, SpecialAndDamagedLayouts) {
    // The byte at which the partition starts, for patches to the file system behind a partition
    // table.
    constexpr uint64_t p = kPartitionStart * 512;
    // Two values follow from the 8M FAT16 image with one-sector clusters. Its FATs alone take more
    // than 40 sectors, so a total of 40 leaves no clusters; and a FAT of one sector holds 256
    // entries for some 16000 clusters.
    const Damage cases[] = {
        {"fat 1024-byte sectors", false, Layout::bare, [](const std::string& d) { patchFile(d, 11, le16(1024)); },
         FAT_NO_FILESYSTEM},
        {"fat 4096-byte sectors", false, Layout::bare, [](const std::string& d) { patchFile(d, 11, le16(4096)); },
         FAT_NO_FILESYSTEM},
        {"fat no clusters", false, Layout::bare, [](const std::string& d) { patchFile(d, 19, le16(40)); },
         FAT_NO_FILESYSTEM},
        {"fat too small FAT", false, Layout::bare, [](const std::string& d) { patchFile(d, 22, le16(1)); },
         FAT_NO_FILESYSTEM},
        {"exfat two FATs", true, Layout::bare, [](const std::string& d) { patchFile(d, 110, {2}); }, FAT_NO_FILESYSTEM},
        {"exfat revision", true, Layout::bare, [](const std::string& d) { patchFile(d, 104, le16(0x0200)); },
         FAT_NO_FILESYSTEM},
        {"exfat heap past the volume", true, Layout::bare, [](const std::string& d) { patchFile(d, 92, le32(999999)); },
         FAT_NO_FILESYSTEM},
        {"exfat fragmented bitmap", true, Layout::bare,
         [](const std::string& d) {
             // Give the one-cluster bitmap a second, distant cluster.
             std::vector<uint8_t> boot = readHead(d, 1024);
             uint64_t fat = ld32(boot.data() + 80) * 512ULL;
             // Cluster 2 now leads to cluster 9, which ends the chain, so the bitmap no longer
             // lies in one piece.
             patchFile(d, fat + 2 * 4, le32(9));
             patchFile(d, fat + 9 * 4, le32(0xFFFFFFFF));
         },
         FAT_NO_FILESYSTEM},
        {"no signature", false, Layout::bare,
         [](const std::string& d) {
             patchFile(d, 510, {0, 0});
         },
         FAT_NO_FILESYSTEM},
        {"gpt header crc", false, Layout::gpt, [](const std::string& d) { patchFile(d, 512 + 16, le32(1)); },
         FAT_NO_FILESYSTEM},
        {"gpt entry count 0", false, Layout::gpt, [](const std::string& d) { patchFile(d, 512 + 80, le32(0)); },
         FAT_NO_FILESYSTEM},
        {"gpt table past the disk", false, Layout::gpt,
         [](const std::string& d) {
             // Sector 1 holds the GPT header; the 92 bytes from 512 to 603 are what its checksum
             // covers.
             std::vector<uint8_t> header = readHead(d, 1024);
             header.resize(1024);
             std::vector<uint8_t> h(header.begin() + 512, header.begin() + 604);
             h[72] = 0xFF, h[73] = 0xFF, h[74] = 0xFF;  // table at an absurd sector
             // The checksum field counts as zero while the checksum is computed.
             std::fill(h.begin() + 16, h.begin() + 20, 0);
             // CRC-32 bit by bit: it starts from all ones and is inverted when stored. A matching
             // checksum gets the header accepted, so the mount fails later, at reading the table,
             // with a disk error instead of "no file system".
             uint32_t crc = 0xFFFFFFFF;
             for (uint8_t b : h) {
                 crc ^= b;
                 for (int i = 0; i < 8; ++i) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
             }
             patchFile(d, 512 + 72, {0xFF, 0xFF, 0xFF});
             patchFile(d, 512 + 16, le32(~crc));
         },
         FAT_DISK_ERROR},
        {"mbr first entry past the disk", false, Layout::mbr,
         [](const std::string& d) {
             // The FAT entry moves to slot 2; slot 1 points far past the end.
             std::vector<uint8_t> mbr = readHead(d, 1024);
             // The four MBR entries are 16 bytes each from 446, so slot 2 is at 462 and slot 4 at
             // 494.
             std::vector<uint8_t> entry(mbr.begin() + 446, mbr.begin() + 462);
             patchFile(d, 462, entry);
             // Only the start sector changes, at offset 8 of the entry. Slot 1 keeps its FAT type,
             // so the driver has to try it, fail and go on to slot 2.
             patchFile(d, 446 + 8, le32(0x7FFFFFF0));
         },
         FAT_OK},
        {"mbr only a fourth entry without FAT", false, Layout::mbr,
         [](const std::string& d) {
             std::vector<uint8_t> mbr = readHead(d, 1024);
             std::vector<uint8_t> entry(mbr.begin() + 446, mbr.begin() + 462);
             patchFile(d, 446, std::vector<uint8_t>(16, 0));
             patchFile(d, 494, entry);
             // Clears the boot sector signature, so the one remaining entry leads to no file
             // system.
             patchFile(d, p + 510, {0, 0});
         },
         FAT_NO_FILESYSTEM},
    };
    TempDir dir;
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.label);
        std::string image = dir.file("base.img");
        // truncate would keep the contents of an existing file, and a bare case damages base.img
        // itself.
        std::filesystem::remove(image);
        mustRun("truncate -s 8M " + image);
        mustRun(c.exfat ? "mkfs.exfat " + image : "mkfs.fat -F 16 -s 1 " + image);
        std::string disk = placeOnDisk(dir, image, c.layout, c.exfat);
        c.change(disk);
        MountedDrive drive(disk);
        EXPECT_EQ(drive.result, c.expected);
        // The one case that succeeds lies on an MBR disk, so its volume starts at the partition.
        // The refused ones must leave no type behind in fs.
        if (c.expected == FAT_OK) {
            EXPECT_EQ(drive.fs.volumeStart, kPartitionStart);
        } else {
            EXPECT_EQ(drive.fs.fsType, FS_NONE);
        }
    }
}

TEST(FatMount, GptSkipsABasicDataPartitionWithoutFat) {
    TempDir dir;
    std::string image = dir.file("fs.img"), disk = dir.file("two.img");
    mustRun("truncate -s 4M " + image + " && mkfs.fat -F 12 " + image);
    mustRun("truncate -s 12M " + disk);
    // Both partitions have the same type, but the first is left blank. It ends at sector 6143,
    // before the second starts at 8192.
    mustRun("sgdisk -o -n 1:2048:+2M -t 1:0700 -n 2:8192:+4M -t 2:0700 " + disk);
    // notrunc keeps the rest of the disk, including the backup GPT at its end.
    mustRun("dd if=" + image + " of=" + disk + " bs=512 seek=8192 conv=notrunc status=none");
    MountedDrive drive(disk);
    ASSERT_EQ(drive.result, FAT_OK);
    EXPECT_EQ(drive.fs.volumeStart, 8192u);
    EXPECT_EQ(drive.fs.fsType, FS_FAT12);
}

TEST(FatMount, Fat32WithFsInfoElsewhereKeepsFreeCountUnknown) {
    TempDir dir;
    std::string image = dir.file("f32.img");
    mustRun("truncate -s 40M " + image + " && mkfs.fat -F 32 -s 1 " + image);
    // Bytes 48 and 49 name the FSInfo sector, normally 1. With another number there, the driver
    // takes neither the free count nor the last cluster from the disk.
    patchFile(image, 48, le16(6));
    MountedDrive drive(image);
    ASSERT_EQ(drive.result, FAT_OK);
    EXPECT_EQ(drive.fs.fsInfoFlags, 0x80);
    EXPECT_EQ(drive.fs.freeClusters, kFatUnknown);
    EXPECT_EQ(drive.fs.lastCluster, kFatUnknown);
}

TEST(FatMount, DiskFailuresAndEmptyVolumes) {
    {
        // A megabyte of zeros can be read without error, so the answer must be "no file system"
        // and not a disk error.
        MountedDrive zeros(std::make_unique<ImageVolume>(std::vector<uint8_t>(1 << 20)));
        EXPECT_EQ(zeros.result, FAT_NO_FILESYSTEM);
    }
    TempDir dir;
    std::string image = dir.file("f.img");
    mustRun("truncate -s 2M " + image + " && mkfs.fat -F 12 " + image);
    auto volume = std::make_unique<ImageVolume>(image);
    // Has to be set before the volume moves into the drive, because mounting happens while the
    // drive is constructed. Later the volume is reached through failing.volume().
    volume->failingReads.insert(0);
    MountedDrive failing(std::move(volume));
    EXPECT_EQ(failing.result, FAT_DISK_ERROR);
    failing.volume().failingReads.clear();
    uint32_t count = 0;
    FATFS* fs = nullptr;
    EXPECT_EQ(f_freespace(failing.prefix(), &count, &fs), FAT_OK);  // the next operation mounts again
    EXPECT_EQ(failing.fs.fsType, FS_FAT12);
}

}  // namespace
}  // namespace fattest
