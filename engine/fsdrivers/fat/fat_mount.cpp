// Mounting: partition search (whole volume, GPT, MBR), boot-sector tests and
// the FAT and exFAT layout checks.
#include <cstring>

#include "engine/fsdrivers/common/guid_partition_table.h"
#include "engine/fsdrivers/fat/fat_cache.h"
#include "engine/fsdrivers/fat/fat_chain.h"
#include "engine/fsdrivers/fat/fat_open_table.h"
#include "engine/fsdrivers/fat/fat_volume.h"

namespace {

enum class BootKind { exfat, fat, other, noSignature, readError };

BootKind testBootSector(FATFS* fs, uint64_t sector) {
    fs->windowDirty = 0;
    fs->windowSector = kNoWindowSector;
    if (fatLoadWindow(fs, sector) != FAT_OK) return BootKind::readError;
    const uint8_t* w = fs->window;
    if (ld16(w + 510) != 0xAA55) return BootKind::noSignature;
    if (std::memcmp(w,
                    "\xEB\x76\x90"
                    "EXFAT   ",
                    11) == 0)
        return BootKind::exfat;
    if ((w[0] == 0xE8 || w[0] == 0xE9 || w[0] == 0xEB) &&
        (std::memcmp(w + 54, "FAT", 3) == 0 || std::memcmp(w + 82, "FAT32", 5) == 0))
        return BootKind::fat;
    return BootKind::other;
}

FATRESULT mountExfat(FATFS* fs, uint64_t s) {
    const uint8_t* w = fs->window;
    for (int i = 11; i < 64; ++i)
        if (w[i]) return FAT_NO_FILESYSTEM;
    if (ld16(w + 104) != 0x0100 || w[108] != 9 || w[110] != 1 || w[109] > 15) return FAT_NO_FILESYSTEM;
    uint32_t clusters = ld32(w + 92);
    if (clusters > 0x7FFFFFFD) return FAT_NO_FILESYSTEM;
    fs->clusterSectors = static_cast<uint16_t>(1u << w[109]);
    fs->fatEntryCount = clusters + 2;
    fs->fatCount = 1;
    fs->rootEntryCount = 0;
    fs->volumeStart = s;
    fs->dataStart = s + ld32(w + 88);
    fs->fatStart = s + ld32(w + 80);
    fs->fatSectors = ld32(w + 84);
    uint64_t length = ld64(w + 72);
    uint64_t heap = static_cast<uint64_t>(ld32(w + 88)) + static_cast<uint64_t>(clusters) * fs->clusterSectors;
    if (length < heap) return FAT_NO_FILESYSTEM;
    // Every cluster has its FAT entry, and the FAT lies before the heap.
    if (static_cast<uint64_t>(fs->fatSectors) * kFatSectorSize < static_cast<uint64_t>(fs->fatEntryCount) * 4 ||
        static_cast<uint64_t>(ld32(w + 80)) + fs->fatSectors > ld32(w + 88))
        return FAT_NO_FILESYSTEM;
    fs->rootStart = ld32(w + 96);

    uint64_t rootSector = fatClusterSector(fs, static_cast<uint32_t>(fs->rootStart));
    if (rootSector == 0) return FAT_NO_FILESYSTEM;
    uint32_t bitmapCluster = 0;
    uint64_t bitmapBytes = 0;
    for (uint32_t i = 0; i < fs->clusterSectors && !bitmapCluster; ++i) {
        if (fatLoadWindow(fs, rootSector + i) != FAT_OK) return FAT_DISK_ERROR;
        for (uint32_t e = 0; e < kFatSectorSize; e += 32) {
            if (fs->window[e] == 0x81) {
                bitmapCluster = ld32(fs->window + e + 20);
                bitmapBytes = ld64(fs->window + e + 24);
                if (bitmapCluster < 2 || bitmapCluster >= fs->fatEntryCount) return FAT_NO_FILESYSTEM;
                break;
            }
        }
    }
    if (!bitmapCluster) return FAT_NO_FILESYSTEM;
    // The bitmap has a bit for every cluster ...
    const uint64_t clusterBytes = static_cast<uint64_t>(fs->clusterSectors) * kFatSectorSize;
    const uint64_t bitmapNeeded = (static_cast<uint64_t>(clusters) + 7) / 8;
    if (bitmapBytes < bitmapNeeded) return FAT_NO_FILESYSTEM;
    const uint64_t bitmapClusters = (bitmapNeeded + clusterBytes - 1) / clusterBytes;
    fs->bitmapStart = fatClusterSector(fs, bitmapCluster);
    // ... in one contiguous run recorded in the FAT that holds all of them.
    uint64_t run = 1;
    for (uint32_t cluster = bitmapCluster;; ++cluster, ++run) {
        if (fatLoadWindow(fs, fs->fatStart + cluster / (kFatSectorSize / 4)) != FAT_OK) return FAT_DISK_ERROR;
        uint32_t next = ld32(fs->window + cluster * 4 % kFatSectorSize);
        if (next == 0xFFFFFFFF) break;
        if (next != cluster + 1 || next >= fs->fatEntryCount) return FAT_NO_FILESYSTEM;
    }
    if (run < bitmapClusters) return FAT_NO_FILESYSTEM;
    fs->lastCluster = fs->freeClusters = kFatUnknown;
    fs->fsType = FS_EXFAT;
    return FAT_OK;
}

FATRESULT mountFat(FATFS* fs, uint64_t s) {
    const uint8_t* w = fs->window;
    if (ld16(w + 11) != kFatSectorSize) return FAT_NO_FILESYSTEM;
    uint32_t fatSectors = ld16(w + 22) ? ld16(w + 22) : ld32(w + 36);
    uint8_t fatCount = w[16];
    uint8_t clusterSectors = w[13];
    uint16_t rootEntries = ld16(w + 17);
    uint32_t total = ld16(w + 19) ? ld16(w + 19) : ld32(w + 32);
    uint16_t reserved = ld16(w + 14);
    if ((fatCount != 1 && fatCount != 2) || clusterSectors == 0 || (clusterSectors & (clusterSectors - 1)) ||
        rootEntries % 16 || reserved == 0)
        return FAT_NO_FILESYSTEM;
    uint64_t system = reserved + static_cast<uint64_t>(fatSectors) * fatCount + rootEntries / 16;
    if (total < system || (total - system) / clusterSectors == 0) return FAT_NO_FILESYSTEM;
    uint64_t clusters = (total - system) / clusterSectors;
    uint8_t type;
    if (clusters < 0xFF6)
        type = FS_FAT12;
    else if (clusters < 0xFFF6)
        type = FS_FAT16;
    else if (clusters < 0xFFFFFF6)
        type = FS_FAT32;
    else
        return FAT_NO_FILESYSTEM;
    fs->fatSectors = fatSectors;
    fs->fatCount = fatCount;
    fs->clusterSectors = clusterSectors;
    fs->rootEntryCount = rootEntries;
    fs->fatEntryCount = static_cast<uint32_t>(clusters + 2);
    fs->volumeStart = s;
    fs->fatStart = s + reserved;
    fs->dataStart = s + system;
    uint64_t fatBytes = static_cast<uint64_t>(fatSectors) * kFatSectorSize;
    uint64_t entries = clusters + 2;
    if (type == FS_FAT32) {
        if (ld16(w + 42) != 0 || rootEntries != 0 || fatBytes < entries * 4) return FAT_NO_FILESYSTEM;
        fs->rootStart = ld32(w + 44);
    } else {
        if (rootEntries == 0) return FAT_NO_FILESYSTEM;
        fs->rootStart = fs->fatStart + static_cast<uint64_t>(fatSectors) * fatCount;
        uint64_t need = type == FS_FAT16 ? entries * 2 : entries * 3 / 2 + (clusters & 1);
        if (fatBytes < (need + kFatSectorSize - 1) / kFatSectorSize * kFatSectorSize) return FAT_NO_FILESYSTEM;
    }
    fs->lastCluster = fs->freeClusters = kFatUnknown;
    fs->fsInfoFlags = kFsInfoDisabled;
    if (type == FS_FAT32 && ld16(w + 48) == 1 && fatLoadWindow(fs, s + 1) == FAT_OK) {
        fs->fsInfoFlags = 0;
        if (ld16(w + 510) == 0xAA55 && ld32(w) == 0x41615252 && ld32(w + 484) == 0x61417272) {
            fs->freeClusters = ld32(w + 488);
            fs->lastCluster = ld32(w + 492);
        }
    }
    fs->fsType = type;
    return FAT_OK;
}

FATRESULT mountAt(FATFS* fs, uint64_t s, BootKind kind) {
    return kind == BootKind::exfat ? mountExfat(fs, s) : mountFat(fs, s);
}

bool mountable(BootKind kind) { return kind == BootKind::exfat || kind == BootKind::fat; }

FATRESULT searchGpt(FATFS* fs) {
    if (fatLoadWindow(fs, 1) != FAT_OK) return FAT_DISK_ERROR;
    uint8_t header[92];
    std::memcpy(header, fs->window, sizeof header);
    if (std::memcmp(header, "EFI PART\x00\x00\x01\x00\x5C\x00\x00\x00", 16) != 0) return FAT_NO_FILESYSTEM;
    uint32_t stored = ld32(header + 16);
    st32(header + 16, 0);
    uint32_t entryCount = ld32(header + 80);
    if (gpt_crc32(header, sizeof header) != stored || ld32(header + 84) != 128 || entryCount < 1 || entryCount > 128)
        return FAT_NO_FILESYSTEM;
    uint64_t table = ld64(header + 72);
    for (uint32_t i = 0; i < entryCount; ++i) {
        if (fatLoadWindow(fs, table + i / 4) != FAT_OK) return FAT_DISK_ERROR;
        const uint8_t* entry = fs->window + (i % 4) * 128;
        if (std::memcmp(entry, kGptBasicDataType, 16) != 0) continue;
        uint64_t first = ld64(entry + 32);
        BootKind kind = testBootSector(fs, first);
        if (mountable(kind)) return mountAt(fs, first, kind);
    }
    return FAT_NO_FILESYSTEM;
}

FATRESULT searchMbr(FATFS* fs) {
    uint32_t starts[4];
    for (int i = 0; i < 4; ++i) starts[i] = ld32(fs->window + 454 + 16 * i);
    for (int i = 0; i < 4; ++i) {
        if (starts[i] == 0) {
            if (i == 3) return FAT_NO_FILESYSTEM;
            continue;
        }
        BootKind kind = testBootSector(fs, starts[i]);
        if (mountable(kind)) return mountAt(fs, starts[i], kind);
        if (i == 3) return kind == BootKind::readError ? FAT_DISK_ERROR : FAT_NO_FILESYSTEM;
    }
    return FAT_NO_FILESYSTEM;
}

}  // namespace

FATRESULT fatMountVolume(FATFS* fs) {
    // Copies of an earlier mount must never serve the new one.
    fatcache_releaseFatMirror(fs);
    fatcache_destroy(fs);
    BootKind kind = testBootSector(fs, 0);
    FATRESULT result;
    if (kind == BootKind::readError)
        result = FAT_DISK_ERROR;
    else if (kind == BootKind::noSignature)
        result = FAT_NO_FILESYSTEM;
    else if (mountable(kind))
        result = mountAt(fs, 0, kind);
    else if (fs->window[450] == 0xEE)
        result = searchGpt(fs);
    else
        result = searchMbr(fs);
    if (result != FAT_OK) {
        fs->fsType = FS_NONE;
        return result;
    }
    fs->mountId = fatNextMountId();
    fs->reportedDamage.clear();
    fs->nameIndexes.clear();
    fatOpenTableForget(fs);
    fatcache_loadFatMirror(fs->drive, fs, 0);
    fatcache_create(fs);
    return FAT_OK;
}
