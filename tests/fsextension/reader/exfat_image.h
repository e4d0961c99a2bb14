/*
 * Turns the boot sector into byte offsets once, in the constructor, and lets the other methods
 * work from those offsets on a single byte vector. A lookup goes from the root down the path,
 * listing each directory's clusters and parsing their 32-byte entries into sets. Tests check
 * valid() first, call find, patch bytes through at or setNext, refresh the set's checksum where
 * its entries changed, and take the result from bytes(). An EntrySet is a snapshot: its offsets
 * stay usable after a patch, but its name, cluster and length do not follow the bytes.
 */
#pragma once

// An exFAT image held in memory and read through its boot sector, FAT and
// directory entry sets, so that a test can damage a file's entries or chain
// where it found them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fsextension_test {

class ExfatImage {
public:
    // One file's entry set: where its entries lie and what its stream entry says.
    struct EntrySet {
        // In on-disk order, file entry first, because stream() and the checksum rely on the
        // positions.
        std::vector<uint64_t> entries;  // offsets of the file, stream and name entries
        std::u16string name;
        uint32_t firstCluster = 0;
        uint64_t length = 0;
        // When set, the clusters follow one another on disk and the FAT is not consulted for them.
        bool contiguous = false;
        uint64_t stream() const { return entries.at(1); }
    };

    // An early return leaves valid_ false and the offsets zero, so the other methods have nothing
    // to work from. The size test comes first because the fields below lie in the first 512 bytes.
    explicit ExfatImage(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
        if (bytes_.size() < 512 || std::string(bytes_.begin() + 3, bytes_.begin() + 11) != "EXFAT   ") return;
        // Both sizes are stored as powers of two: a 9 here and a 3 in the next byte give 512-byte
        // sectors and 512 << 3 = 4096-byte clusters.
        const uint32_t sectorBytes = 1u << bytes_[108];
        clusterBytes_ = sectorBytes << bytes_[109];
        // Widened before multiplying, since a sector number times the sector size can pass 32
        // bits.
        fatOffset_ = uint64_t(le32(80)) * sectorBytes;
        heapOffset_ = uint64_t(le32(88)) * sectorBytes;
        rootCluster_ = le32(96);
        valid_ = heapOffset_ < bytes_.size();
    }

    bool valid() const { return valid_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    uint32_t clusterBytes() const { return clusterBytes_; }

    // The cluster numbers of a file or directory in reading order. The length matters only for a
    // contiguous run; a chain ends where the FAT says so.
    std::vector<uint32_t> clusters(uint32_t first, uint64_t length, bool contiguous) const {
        std::vector<uint32_t> out;
        if (contiguous) {
            // Rounds up to whole clusters: 10000 bytes in 4096-byte clusters give first, first + 1
            // and first + 2, and a length of 0 gives none.
            for (uint64_t i = 0; i < (length + clusterBytes_ - 1) / clusterBytes_; ++i)
                out.push_back(first + uint32_t(i));
            return out;
        }
        // Values below 2 name no cluster, and those from 0xFFFFFFF7 up are the bad-cluster and end
        // marks. The size limit ends the walk when a damaged chain loops back on itself.
        for (uint32_t c = first; c >= 2 && c < 0xFFFFFFF7 && out.size() < 1u << 20; c = le32(fatOffset_ + 4ull * c))
            out.push_back(c);
        return out;
    }
    // Changes one link and nothing else, so a chain can be cut, or looped by giving a cluster
    // already in it.
    void setNext(uint32_t cluster, uint32_t value) { store(fatOffset_ + 4ull * cluster, value, 4); }

    // The entry set of "dir/name", if there is one.
    std::optional<EntrySet> find(const std::string& path) const {
        EntrySet directory;
        directory.firstCluster = rootCluster_;
        size_t start = 0;
        std::optional<EntrySet> found;
        // For "A/b" the parts are [0,1) and [2,3); start then becomes 4, past the size of 3, and
        // the loop ends. Names are compared exactly, case included.
        while (start <= path.size()) {
            const size_t end = std::min(path.find('/', start), path.size());
            const std::string part = path.substr(start, end - start);
            const std::u16string wanted(part.begin(), part.end());  // ASCII names only
            // Cleared for each part, so that a match for the parent is not returned for a missing
            // child.
            found.reset();
            for (auto& set : entrySets(directory))
                if (set.name == wanted) found = set;
            if (!found) return found;
            directory = *found;
            start = end + 1;
        }
        return found;
    }

    // The set's checksum as its file entry must hold it.
    uint16_t checksum(const EntrySet& set) const {
        // Rotates the sum right by one bit, then adds the next byte: a first byte of 0x85 gives
        // 0x0085, and a following 0x02 gives 0x8000 + 0x42 + 0x02 = 0x8044. It reads the current
        // bytes, so it must run after the last change to the set.
        uint16_t sum = 0;
        for (size_t e = 0; e < set.entries.size(); ++e)
            for (unsigned i = 0; i < 32; ++i) {
                // Bytes 2 and 3 of the file entry hold the checksum itself and are left out of the
                // sum.
                if (e == 0 && (i == 2 || i == 3)) continue;
                sum = uint16_t(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + bytes_[set.entries[e] + i]);
            }
        return sum;
    }
    void storeChecksum(const EntrySet& set, uint16_t sum) { store(set.entries[0] + 2, sum, 2); }
    uint8_t* at(uint64_t offset) { return &bytes_[offset]; }

private:
    // The file entry sets of a directory, with the offsets of their entries.
    std::vector<EntrySet> entrySets(const EntrySet& directory) const {
        // The slots of all clusters form one list, so a set that starts in one cluster and ends in
        // the next is still read whole.
        std::vector<uint64_t> slots;
        // The root has no stream entry and so no length here; its clusters come from the FAT
        // instead.
        const uint64_t length = directory.length ? directory.length : clusterBytes_;
        for (uint32_t c :
             clusters(directory.firstCluster, length, directory.firstCluster != rootCluster_ && directory.contiguous))
            for (uint32_t i = 0; i < clusterBytes_ / 32; ++i)
                slots.push_back(heapOffset_ + uint64_t(c - 2) * clusterBytes_ + 32ull * i);
        std::vector<EntrySet> sets;
        // A type byte of 0 marks the end of the directory.
        for (size_t i = 0; i < slots.size() && bytes_[slots[i]] != 0; ++i) {
            // Deleted entries have the in-use bit cleared and so do not match 0x85.
            if (bytes_[slots[i]] != 0x85) continue;
            const unsigned secondary = bytes_[slots[i] + 1];
            // A set needs at least a stream and a name entry, and one running past the last slot
            // is passed over.
            if (secondary < 2 || i + secondary >= slots.size()) continue;
            EntrySet set;
            for (unsigned k = 0; k <= secondary; ++k) set.entries.push_back(slots[i + k]);
            const uint64_t stream = set.stream();
            set.contiguous = (bytes_[stream + 1] & 0x02) != 0;
            set.firstCluster = le32(stream + 20);
            set.length = le32(stream + 24) | uint64_t(le32(stream + 28)) << 32;
            const unsigned nameUnits = bytes_[stream + 3];
            // Each name entry holds up to 15 UTF-16 units from byte 2 on. A 20-unit name takes 15
            // from the first and 5 from the second, and the padding after it is not read.
            for (unsigned k = 2; k <= secondary && set.name.size() < nameUnits; ++k)
                for (unsigned u = 0; u < 15 && set.name.size() < nameUnits; ++u)
                    set.name.push_back(char16_t(le16(set.entries[k] + 2 + 2 * u)));
            sets.push_back(std::move(set));
            // Steps over the secondary entries; the loop's own increment then reaches the next
            // set.
            i += secondary;
        }
        return sets;
    }
    uint32_t le16(uint64_t at) const { return uint32_t(bytes_[at]) | uint32_t(bytes_[at + 1]) << 8; }
    uint32_t le32(uint64_t at) const { return le16(at) | le16(at + 2) << 16; }
    void store(uint64_t at, uint32_t value, int width) {
        for (int i = 0; i < width; ++i) bytes_[at + i] = uint8_t(value >> (8 * i));
    }

    std::vector<uint8_t> bytes_;
    bool valid_ = false;
    uint32_t clusterBytes_ = 0, rootCluster_ = 0;
    uint64_t fatOffset_ = 0, heapOffset_ = 0;
};

}  // namespace fsextension_test
