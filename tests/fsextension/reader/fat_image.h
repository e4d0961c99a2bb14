/*
 * Derives the byte offsets of the FATs, the root region and the data area from the boot sector,
 * then answers every question from those offsets. Paths are resolved by short name, going from a
 * directory entry to its first cluster, along the FAT chain and into the next list of entries.
 * FAT16 and FAT32 share this path and part only on entry width, the high half of a cluster number
 * and the place of the root. Callers check valid() before anything else, edit the bytes in memory,
 * and write bytes() back themselves.
 */
#pragma once

// A FAT16 or FAT32 image held in memory and read through its own boot
// sector, FAT and directory entries, so that a test can damage it at places
// it found rather than at offsets it assumed.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fsextension_test {

class FatImage {
public:
    // Each early return leaves valid_ false. The first test also guarantees that the boot fields
    // read below exist.
    explicit FatImage(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
        if (bytes_.size() < 512 || bytes_[510] != 0x55 || bytes_[511] != 0xAA) return;
        bytesPerSector_ = le16(11);
        const uint32_t sectorsPerCluster = bytes_[13], reserved = le16(14), fats = bytes_[16];
        rootEntries_ = le16(17);
        // A zero 16-bit count of sectors per FAT is the mark of FAT32, which keeps the count in 32
        // bits at offset 36.
        const uint32_t fatSectors = le16(22) ? le16(22) : le32(36);
        fat32_ = le16(22) == 0;
        // A zero sector size would divide by zero in the rounding below, and the other zeros leave
        // no FAT or clusters to read.
        if (!bytesPerSector_ || !sectorsPerCluster || !fats || !fatSectors) return;
        clusterBytes_ = bytesPerSector_ * sectorsPerCluster;
        fatOffset_ = uint64_t(reserved) * bytesPerSector_;
        fatBytes_ = uint64_t(fatSectors) * bytesPerSector_;
        fatCount_ = fats;
        rootRegion_ = fatOffset_ + fatBytes_ * fats;
        // The root region is rounded up to whole sectors: 512 entries are 16384 bytes, or 32
        // sectors of 512. On FAT32 the entry count is 0, so the data begins right after the last
        // FAT.
        dataOffset_ =
            rootRegion_ + (uint64_t(rootEntries_) * 32 + bytesPerSector_ - 1) / bytesPerSector_ * bytesPerSector_;
        rootCluster_ = fat32_ ? le32(44) : 0;
        valid_ = dataOffset_ < bytes_.size();
    }

    bool valid() const { return valid_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    uint32_t clusterBytes() const { return clusterBytes_; }
    // 0 on FAT16, whose root lies in its own region.
    uint32_t rootCluster() const { return rootCluster_; }
    // Cluster numbering starts at 2, which lies at dataOffset_ itself. A smaller number would wrap
    // in the subtraction, so 0 and 1 must not be passed.
    uint64_t clusterOffset(uint32_t cluster) const { return dataOffset_ + uint64_t(cluster - 2) * clusterBytes_; }

    // Reads the first copy of the FAT. FAT32 entries use 28 bits; the top four are reserved and
    // masked off, or the end-of-chain test would misjudge them.
    uint32_t next(uint32_t cluster) const {
        return fat32_ ? le32(fatOffset_ + 4ull * cluster) & 0x0FFFFFFF : le16(fatOffset_ + 2ull * cluster);
    }
    bool endOfChain(uint32_t value) const { return value >= (fat32_ ? 0x0FFFFFF8u : 0xFFF8u); }
    // Writes the entry in every copy of the FAT, as a driver would.
    void setNext(uint32_t cluster, uint32_t value) {
        for (uint32_t copy = 0; copy < fatCount_; ++copy) {
            const uint64_t at = fatOffset_ + copy * fatBytes_ + (fat32_ ? 4ull : 2ull) * cluster;
            // Keeps the reserved top four bits as they were. The value is not masked, so it must
            // fit in 28 bits.
            if (fat32_)
                store(at, (le32(at) & 0xF0000000) | value, 4);
            else
                store(at, value, 2);
        }
    }
    std::vector<uint32_t> chain(uint32_t first) const {
        std::vector<uint32_t> clusters;
        // Stops at 0 or 1 as well as at an end mark. A chain that a test has looped ends at
        // 1048576 clusters instead of running on.
        for (uint32_t c = first; c >= 2 && !endOfChain(c) && clusters.size() < 1u << 20; c = next(c))
            clusters.push_back(c);
        return clusters;
    }

    // Offsets of the entries of the directory starting at `first` (0: the root).
    std::vector<uint64_t> directoryEntries(uint32_t first) const {
        std::vector<uint64_t> entries;
        // On FAT16 the root is a fixed table outside the cluster area, so there is no chain to
        // follow.
        if (first == 0 && !fat32_) {
            for (uint32_t i = 0; i < rootEntries_; ++i) entries.push_back(rootRegion_ + 32ull * i);
            return entries;
        }
        for (uint32_t c : chain(first ? first : rootCluster_))
            for (uint32_t i = 0; i < clusterBytes_ / 32; ++i) entries.push_back(clusterOffset(c) + 32ull * i);
        return entries;
    }
    // The short entry of "DIR/NAME.EXT" (8.3 names in capitals), 0 when absent.
    uint64_t entryAt(const std::string& path) const {
        // 0 stands for the root in directoryEntries, on either type.
        uint32_t directory = 0;
        uint64_t found = 0;
        size_t start = 0;
        while (start <= path.size()) {
            const size_t end = std::min(path.find('/', start), path.size());
            const std::string wanted = shortName(path.substr(start, end - start));
            found = 0;
            for (uint64_t entry : directoryEntries(directory)) {
                // A first byte of 0 means that no entry in use follows.
                if (bytes_[entry] == 0) break;
                // 0x0F marks a piece of a long name and 0xE5 a deleted entry; neither is a short
                // entry that could match.
                if (bytes_[entry + 11] == 0x0F || bytes_[entry] == 0xE5) continue;
                if (std::memcmp(&bytes_[entry], wanted.data(), 11) == 0) {
                    found = entry;
                    break;
                }
            }
            // 0 cannot be mistaken for an entry, since offset 0 is the boot sector.
            if (!found) return 0;
            directory = firstCluster(found);
            start = end + 1;
        }
        return found;
    }
    // The "." or ".." entry of a directory found by entryAt.
    uint64_t dotEntry(uint64_t directoryEntry, bool parent) const {
        return clusterOffset(firstCluster(directoryEntry)) + (parent ? 32 : 0);
    }
    // The number is split in the entry: a low half of 0x0002 and a high half of 0x0001 give
    // 0x10002 on FAT32. FAT16 uses the low half alone, and setFirstCluster leaves the high one
    // untouched there.
    uint32_t firstCluster(uint64_t entry) const {
        return uint32_t(le16(entry + 26)) | (fat32_ ? uint32_t(le16(entry + 20)) << 16 : 0);
    }
    void setFirstCluster(uint64_t entry, uint32_t cluster) {
        store(entry + 26, cluster & 0xFFFF, 2);
        if (fat32_) store(entry + 20, cluster >> 16, 2);
    }
    uint8_t* at(uint64_t offset) { return &bytes_[offset]; }

private:
    // Pads to the on-disk form without the dot: "JP.TXT" becomes "JP", six blanks and "TXT".
    // Longer parts are cut to 8 and 3, and each replacement removes as many characters as it
    // inserts, so the result stays the 11 bytes entryAt compares.
    static std::string shortName(const std::string& name) {
        std::string out(11, ' ');
        const size_t dot = name.find('.');
        out.replace(0, std::min<size_t>(8, name.substr(0, dot).size()), name.substr(0, std::min<size_t>(8, dot)));
        if (dot != std::string::npos)
            out.replace(8, std::min<size_t>(3, name.size() - dot - 1), name.substr(dot + 1, 3));
        return out;
    }
    uint32_t le16(uint64_t at) const { return uint32_t(bytes_[at]) | uint32_t(bytes_[at + 1]) << 8; }
    uint32_t le32(uint64_t at) const { return le16(at) | le16(at + 2) << 16; }
    void store(uint64_t at, uint32_t value, int width) {
        for (int i = 0; i < width; ++i) bytes_[at + i] = uint8_t(value >> (8 * i));
    }

    std::vector<uint8_t> bytes_;
    bool valid_ = false, fat32_ = false;
    uint32_t bytesPerSector_ = 0, clusterBytes_ = 0, rootEntries_ = 0, rootCluster_ = 0, fatCount_ = 0;
    // Byte offsets from the start of the image, except fatBytes_, the size of one FAT copy.
    uint64_t fatOffset_ = 0, fatBytes_ = 0, rootRegion_ = 0, dataOffset_ = 0;
};

}  // namespace fsextension_test
