/*
 * Formats blank sparse disk images through the driver and checks each result from two sides: the
 * mounted volume's own fields and the image as outside partition and fsck tools read it. One test
 * runs a table of drive sizes, cutting each partition out into a file of its own because fsck
 * expects a volume at offset 0. The other formats a whole drive without a partition table, so fsck
 * reads that image directly, and expands the up-case table to compare it with the driver's
 * mapping.
 */
#include <gtest/gtest.h>

#include "engine/fsdrivers/fat/fat_chain.h"
#include "engine/fsdrivers/fat/fat_charset.h"
#include "engine/fsdrivers/fat/fat_format.h"
#include "tests/engine/fsdrivers/fat/fat_images.h"
#include "tests/support/regex_text.h"

namespace fattest {
namespace {

// The options the adapter formats with.
FATFORMAT adapterOptions() {
    FATFORMAT options;
    options.types = FM_ANY;
    options.fatCount = 2;
    options.alignSectors = 512;
    options.rootEntries = 0;
    options.clusterBytes = 4096;
    return options;
}

FATRESULT format(MountedDrive& drive, const FATFORMAT& options) {
    std::vector<uint8_t> work(4096);
    return f_format(drive.prefix(), &options, work.data(), static_cast<uint32_t>(work.size()));
}

// The formatted volume as a file of its own for fsck: everything the format
// wrote lies in the volume's first 64 MB; the rest stays a hole.
std::string extractVolume(const TempDir& dir, const std::string& disk, uint64_t start, uint64_t sectors) {
    std::string volume = dir.file("volume.img");
    std::filesystem::remove(volume);
    // The iflag values make skip and count byte quantities despite the 1M block size, so a start
    // at sector 63 becomes skip=32256, which no whole number of blocks could express.
    mustRun("dd if=" + disk + " of=" + volume +
            " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(start * 512) +
            " count=" + std::to_string(std::min<uint64_t>(sectors * 512, 64 << 20)) + " conv=sparse status=none");
    // Growing the file back to the partition's full length keeps its size in step with the sector
    // count in the boot sector, even where only 64 MB were copied.
    std::filesystem::resize_file(volume, sectors * 512);
    return volume;
}

// A row that expects an error ends at the format call, so its remaining fields are never compared.
struct FormatCase {
    const char* label;
    uint64_t sectors;
    FATFORMAT options;
    FATRESULT expected;
    uint8_t type;
    uint64_t start;
    uint8_t partitionType;
    uint32_t clusterSectors;  // 0: not checked
};

TEST(FatFormat, AdapterOptionsByDriveSize) {
    FATFORMAT adapter = adapterOptions();
    FATFORMAT none = adapter;
    none.types = 0;
    FATFORMAT exfatOnly;
    exfatOnly.types = FM_EXFAT;
    exfatOnly.clusterBytes = 1 << 20;
    // With 8-sector clusters and data starting at sector 512, 33200 sectors leave (33200 - 512) /
    // 8 = 4086 clusters, just enough for FAT16's minimum of 4085, while 33000 leave 4061. The
    // 190-sector drive keeps 190 - 63 = 127.
    const FormatCase cases[] = {
        {"100 MB", 204800, adapter, FAT_OK, FS_FAT16, 63, 0x06, 8},
        {"1 GB", 2097152, adapter, FAT_OK, FS_FAT32, 63, 0x0C, 8},
        {"40 GB", 83886080, adapter, FAT_OK, FS_EXFAT, 63, 0x07, 8},
        {"20000 sectors", 20000, adapter, FAT_OK, FS_FAT12, 63, 0x01, 8},
        {"33200 sectors", 33200, adapter, FAT_OK, FS_FAT16, 63, 0x04, 8},
        // The alignment gap takes FAT16's count below its range: FAT12 at the
        // same cluster size (a 16 MiB container's volume).
        {"33000 sectors", 33000, adapter, FAT_OK, FS_FAT12, 63, 0x01, 8},
        {"below 128 sectors after the gap", 190, adapter, FAT_FORMAT_ABORTED, 0, 0, 0, 0},
        {"no type allowed", 20000, none, FAT_INVALID_PARAMETER, 0, 0, 0, 0},
        {"2^32 sectors", 1ULL << 32, exfatOnly, FAT_OK, FS_EXFAT, 2048, 0xEE, 2048},
    };
    TempDir dir;
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::string disk = dir.file("disk.img");
        // truncate keeps the bytes of an existing file, so without the removal the previous case's
        // volume would still be there and the first mount would not report FAT_NO_FILESYSTEM.
        std::filesystem::remove(disk);
        mustRun("truncate -s " + std::to_string(c.sectors * 512) + " " + disk);
        {
            // The inner scope ends the mount before the image is read from outside.
            MountedDrive drive(disk);
            EXPECT_EQ(drive.result, FAT_NO_FILESYSTEM);
            ASSERT_EQ(format(drive, c.options), c.expected);
            if (c.expected != FAT_OK) continue;
            uint32_t freeClusters = 0;
            FATFS* fs = nullptr;
            ASSERT_EQ(f_freespace(drive.prefix(), &freeClusters, &fs), FAT_OK);  // mounts the new volume
            EXPECT_EQ(fs->fsType, c.type);
            EXPECT_EQ(fs->volumeStart, c.start);
            EXPECT_EQ(fs->clusterSectors, c.clusterSectors);
            if (c.type != FS_EXFAT) {  // exFAT aligns its heap within the volume
                EXPECT_EQ((fs->dataStart) % 512, 0u);
            }
            if (c.type == FS_FAT32) {
                // FAT entries 0 and 1 stand for no cluster, and the FAT32 root directory occupies
                // one.
                EXPECT_EQ(freeClusters, fs->fatEntryCount - 2 - 1);  // FSInfo: all but the root
            }
        }
        std::vector<uint8_t> mbr = readHead(disk, 512);
        // Byte 450 is the type field of the first MBR partition entry: the table starts at 446 and
        // the type is 4 bytes in.
        EXPECT_EQ(mbr[450], c.partitionType);
        uint64_t volumeSectors;
        if (c.partitionType == 0xEE) {
            std::string verify = run("sgdisk -v " + disk);
            EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
            // GPT keeps its backup header and 32 sectors of entries at the end of the disk, hence
            // 33.
            volumeSectors = c.sectors - 2048 - 33;
        } else {
            std::string dump = run("sfdisk -d " + disk);
            auto m = tessarine::test::regexSearch(dump, R"(start= *63, size= *(\d+), type=(\w+))");
            ASSERT_TRUE(m) << dump;
            volumeSectors = std::stoull(*(*m)[1]);
            EXPECT_EQ(volumeSectors, c.sectors - 63);
            // sfdisk prints the type in hex without a prefix, so "c" has to be parsed in base 16
            // to match 0x0C.
            EXPECT_EQ(std::stoul(*(*m)[2], nullptr, 16), c.partitionType);
        }
        std::string volume = extractVolume(dir, disk, c.start, volumeSectors);
        int status = 0;
        std::string fsck = run((c.type == FS_EXFAT ? "fsck.exfat -n " : "fsck.fat -n ") + volume, &status);
        EXPECT_EQ(status, 0) << fsck;
    }
}

TEST(FatFormat, WholeDriveWorkBufferAndUpcaseTable) {
    TempDir dir;
    std::string disk = dir.file("sfd.img");
    mustRun("truncate -s 16M " + disk);
    MountedDrive drive(disk);
    FATFORMAT options;
    options.types = FM_EXFAT | FM_SFD;
    // A null work buffer is accepted with a length of 2048, but 500 bytes is less than one
    // 512-byte sector and must be refused.
    EXPECT_EQ(f_format(drive.prefix(), &options, nullptr, 500), FAT_NO_MEMORY);
    ASSERT_EQ(f_format(drive.prefix(), &options, nullptr, 2048), FAT_OK);
    int status = 0;
    std::string fsck = run("fsck.exfat -n " + disk, &status);
    EXPECT_EQ(status, 0) << fsck;
    DumpFacts facts = dumpFacts(disk);
    uint32_t freeClusters = 0;
    FATFS* fs = nullptr;
    ASSERT_EQ(f_freespace(drive.prefix(), &freeClusters, &fs), FAT_OK);
    EXPECT_EQ(fs->volumeStart, 0u);
    EXPECT_EQ(freeClusters, facts.freeClusters);

    // The compressed table written expands to the driver's own up-case mapping.
    std::vector<uint16_t> table = fatCompressedUpcaseTable();
    std::vector<uint32_t> expanded;
    for (size_t i = 0; i < table.size(); ++i) {
        // 0xFFFF followed by a count stands for that many characters that map to themselves:
        // 0xFFFF, 0x61, 0x41 fills entries 0 to 0x60 with their own index, then maps 0x61 to 0x41.
        // As the last element, 0xFFFF is an ordinary value.
        if (table[i] == 0xFFFF && i + 1 < table.size()) {
            for (uint16_t k = table[++i]; k; --k) expanded.push_back(static_cast<uint32_t>(expanded.size()));
        } else {
            expanded.push_back(table[i]);
        }
    }
    // Must stop the test on a mismatch, since the loop below indexes all 0x10000 entries.
    ASSERT_EQ(expanded.size(), 0x10000u);
    for (uint32_t c = 0; c < 0x10000; ++c) ASSERT_EQ(expanded[c], fatUpcase(c)) << c;
}

}  // namespace
}  // namespace fattest
