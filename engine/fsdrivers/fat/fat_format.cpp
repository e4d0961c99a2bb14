// Formatting: type choice, cluster sizes, the FAT12/16/32 and exFAT layouts.
#include "engine/fsdrivers/fat/fat_format.h"

#include <string.h>
#include <cstdlib>
#include <cstring>

#include "base/memory/secure_wipe.h"
#include "engine/fsdrivers/fat/fat_cache.h"
#include "engine/fsdrivers/fat/fat_charset.h"
#include "engine/fsdrivers/fat/fat_disk.h"
#include "engine/fsdrivers/fat/fat_volume.h"

namespace {

constexpr uint64_t kMbrLimit = 1ULL << 32;
constexpr uint32_t kMaxFat12 = 4085;
constexpr uint32_t kMaxFat16 = 65525;
constexpr uint32_t kMaxFat32 = 0x0FFFFFF5;
constexpr uint32_t kMaxExfat = 0x7FFFFFFD;

bool powerOfTwo(uint64_t value) { return value && !(value & (value - 1)); }

// Writes runs of sectors through the work buffer, each sector zeroed and then
// filled by the caller; no volume is attached, so no cache is involved.
class SectorWriter {
public:
    SectorWriter(uint8_t drive, uint8_t* buffer, uint32_t sectors)
        : drive_(drive), buffer_(buffer), sectors_(sectors) {}

    template <typename Fill>
    FATRESULT write(uint64_t first, uint64_t count, Fill fill) {
        for (uint64_t done = 0; done < count;) {
            uint32_t n = static_cast<uint32_t>(count - done < sectors_ ? count - done : sectors_);
            std::memset(buffer_, 0, static_cast<size_t>(n) * kFatSectorSize);
            for (uint32_t i = 0; i < n; ++i) fill(done + i, buffer_ + static_cast<size_t>(i) * kFatSectorSize);
            if (fatcache_write(drive_, nullptr, buffer_, first + done, n) != 0) return FAT_DISK_ERROR;
            done += n;
        }
        return FAT_OK;
    }
    FATRESULT zeros(uint64_t first, uint64_t count) {
        return write(first, count, [](uint64_t, uint8_t*) {});
    }
    // One sector built by fill; the write result is returned.
    template <typename Fill>
    FATRESULT one(uint64_t sector, Fill fill) {
        return write(sector, 1, [&](uint64_t, uint8_t* s) { fill(s); });
    }

private:
    uint8_t drive_;
    uint8_t* buffer_;
    uint32_t sectors_;
};

uint32_t divideUp(uint64_t value, uint64_t by) { return static_cast<uint32_t>((value + by - 1) / by); }

struct Placement {
    uint64_t start, size;
    uint8_t partitionType;
};

FATRESULT formatExfat(SectorWriter& out, Placement& volume, uint32_t clusterSectors, uint32_t align, uint32_t serial) {
    if (volume.size < 4096) return FAT_FORMAT_ABORTED;
    if (!clusterSectors) clusterSectors = volume.size < 0x80000 ? 8 : volume.size < 0x4000000 ? 64 : 256;
    const uint64_t fatStart = 32;
    uint32_t fatSectors = divideUp((volume.size / clusterSectors + 2) * 4, kFatSectorSize);
    uint64_t dataStart = (fatStart + fatSectors + align - 1) / align * align;
    if (dataStart >= volume.size / 2) return FAT_FORMAT_ABORTED;
    uint64_t clusters = (volume.size - dataStart) / clusterSectors;
    if (clusters < 16 || clusters > kMaxExfat) return FAT_FORMAT_ABORTED;
    uint64_t clusterBytes = static_cast<uint64_t>(clusterSectors) * kFatSectorSize;

    std::vector<uint16_t> upcase = fatCompressedUpcaseTable();
    uint64_t upcaseBytes = upcase.size() * 2;
    uint32_t bitmapClusters = divideUp((clusters + 7) / 8, clusterBytes);
    uint32_t upcaseClusters = divideUp(upcaseBytes, clusterBytes);
    uint32_t upcaseCluster = 2 + bitmapClusters, rootCluster = upcaseCluster + upcaseClusters;
    uint32_t systemClusters = bitmapClusters + upcaseClusters + 1;
    uint32_t upcaseSum = fatExfatChecksum(0, reinterpret_cast<const uint8_t*>(upcase.data()), upcaseBytes, false);
    auto clusterSector = [&](uint32_t cluster) { return volume.start + dataStart + (cluster - 2ULL) * clusterSectors; };

    // Allocation bitmap: the system clusters taken.
    FATRESULT result = out.write(
        clusterSector(2), static_cast<uint64_t>(bitmapClusters) * clusterSectors, [&](uint64_t index, uint8_t* sector) {
            for (uint64_t bit = index * 4096; bit < systemClusters && bit < index * 4096 + 4096; ++bit)
                sector[bit / 8 % kFatSectorSize] |= static_cast<uint8_t>(1u << (bit % 8));
        });
    if (result == FAT_OK)
        result =
            out.write(clusterSector(upcaseCluster), static_cast<uint64_t>(upcaseClusters) * clusterSectors,
                      [&](uint64_t index, uint8_t* sector) {
                          uint64_t from = index * kFatSectorSize;
                          if (from < upcaseBytes)
                              std::memcpy(sector, reinterpret_cast<const uint8_t*>(upcase.data()) + from,
                                          upcaseBytes - from < kFatSectorSize ? upcaseBytes - from : kFatSectorSize);
                      });
    if (result == FAT_OK)
        result = out.write(clusterSector(rootCluster), clusterSectors, [&](uint64_t index, uint8_t* sector) {
            if (index) return;
            sector[0] = 0x83;  // volume label, empty
            sector[32] = 0x81;
            st32(sector + 32 + 20, 2);
            st64(sector + 32 + 24, (clusters + 7) / 8);
            sector[64] = 0x82;
            st32(sector + 64 + 4, upcaseSum);
            st32(sector + 64 + 20, upcaseCluster);
            st64(sector + 64 + 24, upcaseBytes);
        });
    // FAT: the media entries, then a chain for each system area.
    auto fatValue = [&](uint64_t entry) -> uint32_t {
        if (entry == 0) return 0xFFFFFFF8;
        if (entry == 1) return 0xFFFFFFFF;
        for (uint32_t end : {upcaseCluster, rootCluster, rootCluster + 1})
            if (entry < end) return entry + 1 == end ? 0xFFFFFFFF : static_cast<uint32_t>(entry + 1);
        return 0;
    };
    if (result == FAT_OK)
        result = out.write(volume.start + fatStart, fatSectors, [&](uint64_t index, uint8_t* sector) {
            for (uint64_t e = index * 128; e < index * 128 + 128 && e < rootCluster + 1ULL; ++e)
                st32(sector + e % 128 * 4, fatValue(e));
        });
    // Boot region twice: boot sector, eight extended boot sectors, OEM and
    // reserved sectors, then the checksum sector.
    uint8_t boot[kFatSectorSize] = {};
    std::memcpy(boot,
                "\xEB\x76\x90"
                "EXFAT   ",
                11);
    st64(boot + 64, volume.start);
    st64(boot + 72, volume.size);
    st32(boot + 80, static_cast<uint32_t>(fatStart));
    st32(boot + 84, fatSectors);
    st32(boot + 88, static_cast<uint32_t>(dataStart));
    st32(boot + 92, static_cast<uint32_t>(clusters));
    st32(boot + 96, rootCluster);
    st32(boot + 100, serial);
    st16(boot + 104, 0x0100);
    boot[108] = 9;
    boot[109] = static_cast<uint8_t>(__builtin_ctz(clusterSectors));
    boot[110] = 1;
    boot[111] = 0x80;
    boot[120] = 0xEB;
    boot[121] = 0xFE;
    st16(boot + 510, 0xAA55);
    uint32_t sum = fatExfatChecksum(0, boot, kFatSectorSize, true);
    uint8_t extended[kFatSectorSize] = {}, empty[kFatSectorSize] = {};
    st16(extended + 510, 0xAA55);
    for (int i = 0; i < 8; ++i) sum = fatExfatChecksum(sum, extended, kFatSectorSize, false);
    sum = fatExfatChecksum(sum, empty, kFatSectorSize, false);
    sum = fatExfatChecksum(sum, empty, kFatSectorSize, false);
    for (uint64_t region : {volume.start, volume.start + 12}) {
        if (result != FAT_OK) break;
        result = out.write(region, 12, [&](uint64_t index, uint8_t* sector) {
            if (index == 0) std::memcpy(sector, boot, kFatSectorSize);
            if (index >= 1 && index <= 8) std::memcpy(sector, extended, kFatSectorSize);
            if (index == 11)
                for (unsigned i = 0; i < kFatSectorSize; i += 4) st32(sector + i, sum);
        });
    }
    volume.partitionType = 0x07;
    return result;
}

// Sectors per cluster chosen by volume size when none was asked for.
uint32_t chosenClusterSectors(bool fat32, uint64_t size) {
    static const uint64_t fatLimits[] = {4096, 16384, 65536, 262144, 1048576, 2097152};
    static const uint64_t fat32Limits[] = {131072, 262144, 524288, 1048576, 2097152, 4194304};
    const uint64_t* limits = fat32 ? fat32Limits : fatLimits;
    uint32_t sectors = 1;
    for (int i = 0; i < 6 && size >= limits[i]; ++i) sectors *= 2;
    return sectors;
}

FATRESULT formatFat(SectorWriter& out, Placement& volume, uint8_t types, uint32_t requested, uint32_t align,
                    uint8_t fatCount, uint32_t rootEntries, uint32_t serial) {
    uint8_t type = (types & FM_FAT32) && !(types & FM_FAT) ? FS_FAT32 : FS_FAT16;
    uint32_t clusterSectors, reserved, fatSectors, rootSectors;
    uint64_t clusters;
    // Set when an asked cluster size leaves a count only FAT12 can index.
    bool fat12Only = false;
    for (;;) {
        clusterSectors = requested ? requested : chosenClusterSectors(type == FS_FAT32, volume.size);
        clusters = volume.size / clusterSectors;
        if (type == FS_FAT32) {
            fatSectors = divideUp(clusters * 4 + 8, kFatSectorSize);
            reserved = 32;
            rootSectors = 0;
            if (clusters <= kMaxFat16 || clusters > kMaxFat32) return FAT_FORMAT_ABORTED;
        } else {
            if (clusters > kMaxFat12 && !fat12Only) {
                type = FS_FAT16;
                fatSectors = divideUp(clusters * 2 + 4, kFatSectorSize);
            } else {
                type = FS_FAT12;
                fatSectors = divideUp((clusters * 3 + 1) / 2 + 3, kFatSectorSize);
            }
            reserved = 1;
            rootSectors = rootEntries * 32 / kFatSectorSize;
        }
        uint64_t system = static_cast<uint64_t>(reserved) + static_cast<uint64_t>(fatSectors) * fatCount + rootSectors;
        uint64_t dataStart = volume.start + system;
        uint64_t gap = (dataStart + align - 1) / align * align - dataStart;
        if (type == FS_FAT32) {
            reserved += static_cast<uint32_t>(gap);
        } else {
            if (gap % fatCount) --gap, ++reserved;
            fatSectors += static_cast<uint32_t>(gap / fatCount);
        }
        if (volume.size < system + 16ULL * clusterSectors) return FAT_FORMAT_ABORTED;
        uint64_t used = static_cast<uint64_t>(reserved) + static_cast<uint64_t>(fatSectors) * fatCount + rootSectors;
        if (volume.size < used) return FAT_FORMAT_ABORTED;
        clusters = (volume.size - used) / clusterSectors;
        bool chosen = requested == 0;
        if (type == FS_FAT32 && clusters <= kMaxFat16) {
            if (chosen && clusterSectors / 2) {
                requested = clusterSectors / 2;
                continue;
            }
            return FAT_FORMAT_ABORTED;
        }
        if (type == FS_FAT16 && clusters > kMaxFat16) {
            if (chosen && clusterSectors * 2 <= 64) {
                requested = clusterSectors * 2;
            } else if (types & FM_FAT32) {
                type = FS_FAT32;
            } else if (chosen && clusterSectors * 2 <= 128) {
                requested = clusterSectors * 2;
            } else {
                return FAT_FORMAT_ABORTED;
            }
            continue;
        }
        if (type == FS_FAT16 && clusters <= kMaxFat12) {
            if (chosen && clusterSectors * 2 <= 128) {
                requested = clusterSectors * 2;
                continue;
            }
            // The alignment gap took the count below FAT16's range: FAT12
            // indexes it at the same cluster size.
            fat12Only = true;
            continue;
        }
        if (type == FS_FAT12 && clusters > kMaxFat12) {
            // FAT12's smaller table left too many clusters again: half-size
            // clusters give FAT16 room.
            if (fat12Only && clusterSectors > 1) {
                fat12Only = false;
                requested = clusterSectors / 2;
                continue;
            }
            return FAT_FORMAT_ABORTED;
        }
        break;
    }

    uint8_t boot[kFatSectorSize] = {};
    std::memcpy(boot,
                "\xEB\xFE\x90"
                "MSDOS5.0",
                11);
    st16(boot + 11, kFatSectorSize);
    boot[13] = static_cast<uint8_t>(clusterSectors);
    st16(boot + 14, static_cast<uint16_t>(reserved));
    boot[16] = fatCount;
    st16(boot + 17, static_cast<uint16_t>(type == FS_FAT32 ? 0 : rootEntries));
    if (volume.size < 0x10000)
        st16(boot + 19, static_cast<uint16_t>(volume.size));
    else
        st32(boot + 32, static_cast<uint32_t>(volume.size));
    boot[21] = 0xF8;
    st16(boot + 24, 63);
    st16(boot + 26, 255);
    st16(boot + 28, static_cast<uint16_t>(volume.start));
    if (type == FS_FAT32) {
        st32(boot + 36, fatSectors);
        st32(boot + 44, 2);
        st16(boot + 48, 1);
        st16(boot + 50, 6);
        boot[64] = 0x80;
        boot[66] = 0x29;
        st32(boot + 67, serial);
        std::memcpy(boot + 71, "NO NAME    FAT32   ", 19);
    } else {
        st16(boot + 22, static_cast<uint16_t>(fatSectors));
        boot[36] = 0x80;
        boot[38] = 0x29;
        st32(boot + 39, serial);
        std::memcpy(boot + 43, "NO NAME    FAT     ", 19);
    }
    st16(boot + 510, 0xAA55);
    auto copy = [&](uint8_t* sector) { std::memcpy(sector, boot, kFatSectorSize); };
    FATRESULT result = out.one(volume.start, copy);
    if (result != FAT_OK) return result;
    if (type == FS_FAT32) {
        // The backup boot sector and both FSInfo copies are hints: their writes are not checked.
        auto fsInfo = [&](uint8_t* sector) {
            st32(sector, 0x41615252);
            st32(sector + 484, 0x61417272);
            st32(sector + 488, static_cast<uint32_t>(clusters - 1));
            st32(sector + 492, 2);
            st16(sector + 510, 0xAA55);
        };
        out.one(volume.start + 6, copy);
        out.one(volume.start + 7, fsInfo);
        out.one(volume.start + 1, fsInfo);
    }
    for (uint8_t copyIndex = 0; copyIndex < fatCount && result == FAT_OK; ++copyIndex)
        result = out.write(volume.start + reserved + static_cast<uint64_t>(copyIndex) * fatSectors, fatSectors,
                           [&](uint64_t index, uint8_t* sector) {
                               if (index) return;
                               if (type == FS_FAT32) {
                                   st32(sector, 0xFFFFFFF8);
                                   st32(sector + 4, 0xFFFFFFFF);
                                   st32(sector + 8, 0x0FFFFFFF);
                               } else {
                                   st32(sector, type == FS_FAT16 ? 0xFFFFFFF8 : 0x00FFFFF8);
                               }
                           });
    uint64_t rootStart = volume.start + reserved + static_cast<uint64_t>(fatSectors) * fatCount;
    if (result == FAT_OK) result = out.zeros(rootStart, type == FS_FAT32 ? clusterSectors : rootSectors);
    if (type == FS_FAT32)
        volume.partitionType = 0x0C;
    else if (volume.size >= 0x10000)
        volume.partitionType = 0x06;
    else
        volume.partitionType = type == FS_FAT16 ? 0x04 : 0x01;
    return result;
}

FATRESULT formatDrive(uint8_t drive, const FATFORMAT& options, uint8_t* buffer, uint32_t bufferSectors) {
    uint8_t types = options.types & 0x0F;
    uint8_t fatCount = options.fatCount == 1 || options.fatCount == 2 ? options.fatCount : 1;
    uint32_t align = options.alignSectors;
    if (align == 0 && fatdisk_control(drive, GET_BLOCK_SIZE, &align) != 0) align = 1;
    if (!powerOfTwo(align) || align > 32768) align = 1;
    uint32_t rootEntries = options.rootEntries;
    if (rootEntries < 1 || rootEntries > 32768 || rootEntries % 16) rootEntries = 512;
    uint32_t requested = 0;
    if (powerOfTwo(options.clusterBytes) && options.clusterBytes <= (16u << 20))
        requested = options.clusterBytes / kFatSectorSize;

    uint64_t sectors = 0;
    if (fatdisk_control(drive, GET_SECTOR_COUNT, &sectors) != 0) return FAT_DISK_ERROR;
    Placement volume{0, sectors, 0};
    if (!(types & FM_SFD)) {
        if (sectors < kMbrLimit) {
            volume.start = sectors > 63 ? 63 : 0;
            volume.size = sectors - volume.start;
        } else {
            volume.start = 2048;
            volume.size = sectors - 2048 - 33;
        }
    }
    if (volume.size < 128) return FAT_FORMAT_ABORTED;
    uint32_t serial = fatdisk_time();
    SectorWriter out(drive, buffer, bufferSectors);
    FATRESULT result;
    if ((types & FM_EXFAT) && ((types & FM_ANY) == FM_EXFAT || volume.size >= 0x4000000 || requested > 128)) {
        result = formatExfat(out, volume, requested, align, serial);
    } else {
        if (requested > 128) requested = 128;
        if (!(types & (FM_FAT | FM_FAT32))) return FAT_INVALID_PARAMETER;
        result = formatFat(out, volume, types, requested, align, fatCount, rootEntries, serial);
    }
    if (result == FAT_OK && !(types & FM_SFD)) {
        const uint64_t sizes[] = {volume.size, 0};
        result = f_partition(drive, sizes, volume.partitionType, buffer);
    }
    if (result == FAT_OK && fatdisk_control(drive, CTRL_SYNC, nullptr) != 0) result = FAT_DISK_ERROR;
    return result;
}

}  // namespace

uint32_t fatExfatChecksum(uint32_t sum, const uint8_t* bytes, unsigned length, bool bootSector) {
    for (unsigned i = 0; i < length; ++i) {
        if (bootSector && (i == 106 || i == 107 || i == 112)) continue;
        sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + bytes[i];
    }
    return sum;
}

std::vector<uint16_t> fatCompressedUpcaseTable() {
    std::vector<uint16_t> table;
    for (uint32_t c = 0; c < 0x10000;) {
        uint32_t upper = fatUpcase(c);
        if (upper != c) {
            table.push_back(static_cast<uint16_t>(upper));
            ++c;
            continue;
        }
        uint32_t run = 1;
        while (c + run < 0x10000 && fatUpcase(c + run) == c + run) ++run;
        if (run >= 128) {
            table.push_back(0xFFFF);
            table.push_back(static_cast<uint16_t>(run));
        } else {
            for (uint32_t i = 0; i < run; ++i) table.push_back(static_cast<uint16_t>(c + i));
        }
        c += run;
    }
    return table;
}

FATRESULT f_format(const uint16_t* path, const FATFORMAT* options, void* work, uint32_t workBytes) {
    int drive = fatParseDrive(&path);
    if (drive < 0) return FAT_INVALID_DRIVE;
    if (FATFS* registered = fatRegisteredVolume(drive)) registered->fsType = FS_NONE;
    uint8_t status = fatdisk_status(static_cast<uint8_t>(drive));
    if (status & STA_NOINIT) return FAT_NOT_READY;
    if (status & STA_PROTECT) return FAT_WRITE_PROTECTED;
    FATFORMAT defaults;
    uint32_t sectors = workBytes / kFatSectorSize;
    if (sectors == 0) return FAT_NO_MEMORY;
    uint8_t* buffer = static_cast<uint8_t*>(work);
    uint8_t* owned = nullptr;
    if (!buffer &&
        !(buffer = owned = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(sectors) * kFatSectorSize))))
        return FAT_NO_MEMORY;
    FATRESULT result = formatDrive(static_cast<uint8_t>(drive), options ? *options : defaults, buffer, sectors);
    if (owned) {
        secure_wipe(owned, static_cast<size_t>(sectors) * kFatSectorSize);
        std::free(owned);
    }
    return result;
}
