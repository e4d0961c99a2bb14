#pragma once

#include <string>

#include "tests/engine/fsdrivers/fat/fat_test_support.h"
#include "tests/support/regex_text.h"

namespace fattest {

// Where a file system image lies on a disk image.
enum class Layout { bare, mbr, gpt };
constexpr uint64_t kPartitionStart = 2048;

inline uint64_t fileSectors(const std::string& path) { return std::filesystem::file_size(path) / 512; }

// The largest file system image the tests place behind a partition table.
constexpr uint64_t kLargestImageSectors = 81920;

// Disks with one partition from sector 2048 with room for the largest
// image: a GPT made by sgdisk (basic data) or an MBR made by sfdisk (type 7
// for exFAT, 0x0C for FAT). Each is made once per run (the tools sync, and
// sgdisk waits a second, after every write); copies of it take each image.
inline const std::string& diskTemplate(Layout layout, bool exfat) {
    static TempDir dir;
    static std::string disks[3][2];
    std::string& disk = disks[static_cast<int>(layout)][exfat];
    if (disk.empty()) {
        disk = dir.file("template-" + std::to_string(static_cast<int>(layout)) + std::to_string(exfat) + ".img");
        uint64_t last = kPartitionStart + kLargestImageSectors - 1;
        mustRun("truncate -s " + std::to_string((last + 1 + 2048) * 512) + " " + disk);
        if (layout == Layout::gpt)
            mustRun("sgdisk -o -n 1:2048:" + std::to_string(last) + " -t 1:0700 " + disk);
        else
            mustRun("echo 'start=2048, size=" + std::to_string(kLargestImageSectors) + ", type=" + (exfat ? "7" : "c") +
                    "' | sfdisk -q " + disk);
    }
    return disk;
}

// Puts the file system image behind a partition table made by sfdisk or
// sgdisk; returns the disk image (the file system image itself when bare).
inline std::string placeOnDisk(const TempDir& dir, const std::string& fsImage, Layout layout, bool exfat) {
    if (layout == Layout::bare) return fsImage;
    EXPECT_LE(fileSectors(fsImage), kLargestImageSectors);
    std::string disk = dir.file("disk.img");
    std::filesystem::remove(disk);
    mustRun("cp --sparse=always " + diskTemplate(layout, layout == Layout::mbr && exfat) + " " + disk);
    mustRun("dd if=" + fsImage + " of=" + disk + " bs=1M seek=" + std::to_string(kPartitionStart * 512) +
            " oflag=seek_bytes conv=notrunc,sparse status=none");
    return disk;
}

inline uint64_t match(const std::string& text, const std::string& pattern) {
    auto found = tessarine::test::regexSearch(text, pattern);
    if (!found) {
        ADD_FAILURE() << "no '" << pattern << "' in:\n" << text;
        return 0;
    }
    return std::stoull(*(*found)[1]);
}

// What fsck.fat -v says about a FAT image.
struct FsckFacts {
    uint64_t clusterBytes, fatSector, dataSector, clusters, used;
};

inline FsckFacts fsckFacts(const std::string& image) {
    std::string text = run("fsck.fat -v -n " + image);
    return {match(text, R"((\d+) bytes per cluster)"), match(text, R"(First FAT starts at byte \d+ \(sector (\d+)\))"),
            match(text, R"(Data area starts at byte \d+ \(sector (\d+)\))"), match(text, R"((\d+) data clusters)"),
            match(text, R"(files, (\d+)/\d+ clusters)")};
}

// What dump.exfat says about an exFAT image.
struct DumpFacts {
    uint64_t fatOffset, heapOffset, clusters, rootCluster, clusterShift, freeClusters;
};

inline DumpFacts dumpFacts(const std::string& image) {
    std::string text = run("dump.exfat " + image);
    return {match(text, R"(FAT Offset\(sector offset\):\s+(\d+))"),
            match(text, R"(Cluster Heap Offset \(sector offset\):\s+(\d+))"),
            match(text, R"(Cluster Count:\s+(\d+))"),
            match(text, R"(Root Cluster \(cluster offset\):\s+(\d+))"),
            match(text, R"(Sector per Cluster bits:\s+(\d+))"),
            match(text, R"(Free Clusters:\s+(\d+))")};
}

inline void patchFile(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}
inline std::vector<uint8_t> le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

}  // namespace fattest
