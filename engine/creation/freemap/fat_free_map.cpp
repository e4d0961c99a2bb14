/*
 * Finds the free space of a FAT12, FAT16 or FAT32 volume by scanning its first FAT for zero
 * entries and returns it as byte extents. The init function derives the layout from the boot
 * sector, stores it in the volume's data and installs the scan and release callbacks, so it must
 * succeed first. The scan gathers neighbouring free clusters in a FatFreeRun, which fatEndRun
 * turns into one extent when a used cluster or the table's end is met. The recorded volume error
 * decides whether the list is returned or dropped.
 */
#include "engine/creation/freemap/fat_free_map.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

uint16_t fatLe16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t fatLe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

bool fatPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// The entry at `index` of a piece of the first FAT (FAT12: the whole table).
uint32_t fatEntry(const unsigned char* fat, uint32_t bits, uint64_t index) {
    switch (bits) {
        case 12: {
            // Two 12-bit entries share three bytes. Entry 2 is the low 12 bits of the pair at byte
            // 3, entry 3 the high 12 bits of the pair at byte 4.
            const uint16_t pair = fatLe16(fat + index + index / 2);
            return (index & 1) != 0 ? pair >> 4 : pair & 0xFFF;
        }
        case 16:
            return fatLe16(fat + index * 2);
        default:
            // The top four bits of a FAT32 entry are reserved, so 0xF0000000 still reads as free.
            return fatLe32(fat + index * 4) & 0x0FFFFFFF;
    }
}

bool fatZeroWord(const unsigned char* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof(word));
    return word == 0;
}

// Free clusters gathered into runs, each run one extent.
struct FatFreeRun {
    tvm_legacy_extent_list list{};
    // Counts from 0 at the first data cluster, which is cluster number 2 in the table.
    uint64_t start = 0;  // cluster index
    uint64_t length = 0;
};

int32_t fatEndRun(tvm_legacy_volume* volume, const tvm_legacy_fat_data& data, FatFreeRun& run) {
    if (run.length == 0) return 0;
    const uint64_t offset = data.firstDataSector * data.bytesPerSector + run.start * volume->unitSize;
    const int32_t added = tvm_legacy_extent_list_add(volume, &run.list, offset, run.length * volume->unitSize);
    // Cleared even when adding fails, so the run cannot be added twice.
    run.length = 0;
    return added;
}

}  // namespace

extern "C" {

int32_t tvm_legacy_fat_init_volume(tvm_legacy_volume* volume) {
    tessarine::freemap::WipedBytes<512> sector;
    const unsigned char* boot = sector.bytes;
    if (tvm_legacy_fs_read_data(volume, sector.bytes, 0, sizeof(sector.bytes)) != sizeof(sector.bytes)) return EIO;
    if (boot[510] != 0x55 || boot[511] != 0xAA) return EINVAL;

    const uint32_t bytesPerSector = fatLe16(boot + 11);
    const uint32_t sectorsPerCluster = boot[13];
    const uint32_t reserved = fatLe16(boot + 14);
    const uint32_t fats = boot[16];
    const uint32_t rootEntries = fatLe16(boot + 17);
    const uint32_t fatSize16 = fatLe16(boot + 22);
    // A nonzero 16-bit field wins; the 32-bit one is read only when it is zero. The sector total
    // follows the same rule.
    const uint32_t fatSize = fatSize16 != 0 ? fatSize16 : fatLe32(boot + 36);
    const uint32_t total16 = fatLe16(boot + 19);
    const uint64_t totalSectors = total16 != 0 ? total16 : fatLe32(boot + 32);
    if (bytesPerSector != 512 && bytesPerSector != 1024 && bytesPerSector != 2048 && bytesPerSector != 4096) {
        return EINVAL;
    }
    if (!fatPowerOfTwo(sectorsPerCluster) || reserved == 0 || fats == 0 || fatSize == 0) return EINVAL;

    // Rounds up to whole sectors: 512 entries of 32 bytes fill 32 sectors of 512 bytes. With no
    // root entries the result is 0.
    const uint64_t rootSectors = (uint64_t{rootEntries} * 32 + bytesPerSector - 1) / bytesPerSector;
    const uint64_t firstDataSector = uint64_t{reserved} + uint64_t{fats} * fatSize + rootSectors;
    // Also keeps the subtraction below from wrapping; sectors left over after the last whole
    // cluster are dropped by the division.
    if (firstDataSector >= totalSectors) return EINVAL;
    const uint64_t clusters = (totalSectors - firstDataSector) / sectorsPerCluster;
    if (clusters == 0 || clusters > 0xFFFFFF4) return EINVAL;

    // The cluster count alone decides the width: 4084 clusters mean FAT12, 4085 FAT16 and 65525
    // FAT32. The two tests after this refuse a boot sector whose fields fit another width.
    const uint32_t bits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
    if (bits != 32 && (fatSize16 == 0 || rootEntries == 0)) return EINVAL;
    if (bits == 32 && (fatSize16 != 0 || rootEntries != 0)) return EINVAL;
    const uint64_t fatBytes = uint64_t{bytesPerSector} * fatSize;
    // The table must cover two reserved entries besides the clusters: FAT12 with 2847 clusters
    // needs 4274 bytes, so nine 512-byte sectors suffice.
    if (fatBytes > 0x7FFFFFFF || fatBytes < (bits * (clusters + 2) + 7) / 8) return EINVAL;

    auto* data = static_cast<tvm_legacy_fat_data*>(tvm_fs_allocate(volume, sizeof(tvm_legacy_fat_data)));
    if (data == nullptr) return static_cast<int32_t>(volume->error);
    std::memcpy(data->bootSector, boot, sizeof(data->bootSector));
    data->firstDataSector = firstDataSector;
    data->clusterCount = static_cast<uint32_t>(clusters);
    data->fatBits = bits;
    data->bytesPerSector = bytesPerSector;
    data->reservedSectors = reserved;
    data->fatSectors = fatSize;
    data->totalSectors = totalSectors;

    volume->base = 0;
    volume->unitSize = bytesPerSector * sectorsPerCluster;
    volume->volumeData = data;
    volume->freeExtents = tvm_legacy_fat_get_free_space;
    volume->release = tvm_legacy_fat_free_volume;
    return 0;
}

// The first FAT is read in pieces of at most 1 MiB (FAT12 whole, as its
// entries straddle bytes), only as far as it holds the clusters' entries.
tvm_legacy_extent* tvm_legacy_fat_get_free_space(tvm_legacy_volume* volume) {
    const auto& data = *static_cast<const tvm_legacy_fat_data*>(volume->volumeData);
    const uint32_t bits = data.fatBits;
    const uint64_t entries = uint64_t{data.clusterCount} + 2;
    const uint64_t needed = (bits * entries + 7) / 8;
    // The bound of a table held whole, kept for tables read in pieces.
    if (uint64_t{data.fatSectors} * data.bytesPerSector > tessarine::freemap::kMaxBuffer) {
        tvm_fs_error(volume, ENOBUFS);
        return nullptr;
    }
    const uint64_t entryBytes = bits / 8;
    const uint64_t batch = bits == 12 ? entries : tessarine::freemap::kMaxReadRequest / entryBytes;
    auto* fat = static_cast<unsigned char*>(
        tvm_fs_allocate(volume, bits == 12 ? needed : std::min(needed, batch * entryBytes)));
    const uint64_t fatStart = uint64_t{data.reservedSectors} * data.bytesPerSector;
    // Four FAT16 or two FAT32 entries fill an eight-byte word; 0 turns the word shortcut off for
    // FAT12.
    const uint64_t wordEntries = bits == 12 ? 0 : 8 / entryBytes;
    // Declared outside the loop, so a run can go on from one piece into the next.
    FatFreeRun run;
    uint64_t nextCheck = 2;
    for (uint64_t first = 0; fat != nullptr && first < entries && volume->error == 0; first += batch) {
        const uint64_t last = std::min(entries, first + batch);
        const uint64_t at = bits == 12 ? 0 : first * entryBytes;
        const uint64_t length = bits == 12 ? needed : (last - first) * entryBytes;
        if (tvm_legacy_fs_read_data(volume, fat, fatStart + at, static_cast<ssize_t>(length)) < 0) break;
        // Entries 0 and 1 describe no cluster, so the first piece starts at 2.
        for (uint64_t cluster = std::max<uint64_t>(first, 2); cluster < last;) {
            if (cluster >= nextCheck) {
                if (tvm_fat_check_progress(volume) != 0) break;
                nextCheck = cluster + 4096;
            }
            // The buffer holds only the current piece, so the index counts from its first entry.
            const uint64_t index = bits == 12 ? cluster : cluster - first;
            // Words of zeros up to the next check: as many free clusters at once.
            if (wordEntries != 0 && index % wordEntries == 0) {
                // Stays within both the piece and the current progress interval. Neither end can
                // lie below the cluster here, so the subtraction cannot wrap.
                const uint64_t limit = std::min(last, nextCheck) - cluster;
                uint64_t zeros = 0;
                while (zeros + wordEntries <= limit && fatZeroWord(fat + (index + zeros) * entryBytes)) {
                    zeros += wordEntries;
                }
                if (zeros != 0) {
                    if (run.length == 0) run.start = cluster - 2;
                    run.length += zeros;
                    cluster += zeros;
                    continue;
                }
            }
            // Reached for used entries, partly free words and entries off a word boundary.
            if (fatEntry(fat, bits, index) == 0) {
                if (run.length == 0) run.start = cluster - 2;
                ++run.length;
            } else if (fatEndRun(volume, data, run) != 0) {
                break;
            }
            ++cluster;
        }
    }
    // Closes a run that reaches the end of the table; after an error the list is released instead.
    if (volume->error == 0) fatEndRun(volume, data, run);
    tvm_legacy_fs_put_data(fat);
    if (volume->error != 0) {
        tvm_legacy_fs_put_extent_list(run.list.head);
        return nullptr;
    }
    return run.list.head;
}

void tvm_legacy_fat_free_volume(tvm_legacy_volume* volume) {
    tvm_legacy_fs_put_data(volume->volumeData);
    volume->volumeData = nullptr;
}

}  // extern "C"
