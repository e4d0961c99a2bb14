#include "engine/fsdrivers/fat/fat_chain.h"

#include <string.h>
#include <cstdlib>
#include <cstring>

#include "engine/fsdrivers/fat/fat_cache.h"
#include "engine/fsdrivers/fat/fat_disk.h"
#include "engine/fsdrivers/fat/fat_volume.h"

namespace {

constexpr uint32_t kBitsPerSector = kFatSectorSize * 8;

bool validCluster(const FATFS* fs, uint32_t cluster) { return cluster >= 2 && cluster < fs->fatEntryCount; }

// exFAT: sets (value 1) or clears a run of bitmap bits; a bit already in the
// wanted state is an inconsistency.
FATRESULT changeBitmap(FATFS* fs, uint32_t cluster, uint32_t count, bool value) {
    uint32_t bit = cluster - 2;
    for (uint32_t i = 0; i < count; ++i, ++bit) {
        if (fatLoadWindow(fs, fs->bitmapStart + bit / kBitsPerSector) != FAT_OK) return FAT_DISK_ERROR;
        uint8_t& byte = fs->window[(bit / 8) % kFatSectorSize];
        uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
        if (((byte & mask) != 0) == value) return FAT_INTERNAL_ERROR;
        byte = static_cast<uint8_t>(byte ^ mask);
        fs->windowDirty = 1;
    }
    return FAT_OK;
}

// exFAT: the first clear bitmap bit in [from, to): a cluster, 0 when all
// are set, 0xFFFFFFFF on a disk error.
uint32_t scanClearBits(FATFS* fs, uint32_t from, uint32_t to) {
    for (uint32_t bit = from; bit < to;) {
        if (fatLoadWindow(fs, fs->bitmapStart + bit / kBitsPerSector) != FAT_OK) return kChainDiskError;
        uint8_t byte = fs->window[(bit / 8) % kFatSectorSize];
        if (bit % 8 == 0 && bit + 8 <= to && byte == 0xFF) {
            bit += 8;
            continue;
        }
        if (!(byte & (1u << (bit % 8)))) return bit + 2;
        ++bit;
    }
    return kChainFree;
}

// From the hint cluster's bit to the end, then from the start.
uint32_t findClearBit(FATFS* fs, uint32_t hint) {
    uint32_t start = validCluster(fs, hint) ? hint - 2 : 0;
    uint32_t found = scanClearBits(fs, start, fs->fatEntryCount - 2);
    if (found == kChainFree && start > 0) found = scanClearBits(fs, 0, start);
    return found;
}

}  // namespace

uint64_t fatClusterSector(const FATFS* fs, uint32_t cluster) {
    if (!validCluster(fs, cluster)) return 0;
    return fs->dataStart + static_cast<uint64_t>(cluster - 2) * fs->clusterSectors;
}

FATRESULT fatWriteBackWindow(FATFS* fs) {
    if (!fs->windowDirty) return FAT_OK;
    uint64_t sector = fs->windowSector;
    if (fatcache_write(fs->drive, fs, fs->window, sector, 1) != 0) return FAT_DISK_ERROR;
    if (fs->fatCount == 2 && sector >= fs->fatStart && sector - fs->fatStart < fs->fatSectors) {
        // The second FAT must not fall behind silently: a failure keeps the window dirty.
        if (fatcache_write(fs->drive, fs, fs->window, sector + fs->fatSectors, 1) != 0) return FAT_DISK_ERROR;
    }
    fs->windowDirty = 0;
    return FAT_OK;
}

FATRESULT fatLoadWindow(FATFS* fs, uint64_t sector) {
    if (sector == fs->windowSector) return FAT_OK;
    if (fatWriteBackWindow(fs) != FAT_OK) return FAT_DISK_ERROR;
    if (fatcache_read(fs->drive, fs, fs->window, sector, 1) != 0) {
        fs->windowSector = kNoWindowSector;
        return FAT_DISK_ERROR;
    }
    fs->windowSector = sector;
    return FAT_OK;
}

uint32_t fatReadEntry(FATOBJECT* object, uint32_t cluster) {
    FATFS* fs = object->volume;
    if (!validCluster(fs, cluster)) return kChainInvalid;
    switch (fs->fsType) {
        case FS_FAT12: {
            uint32_t offset = cluster + cluster / 2;
            if (fatLoadWindow(fs, fs->fatStart + offset / kFatSectorSize) != FAT_OK) return kChainDiskError;
            uint32_t low = fs->window[offset % kFatSectorSize];
            ++offset;
            if (fatLoadWindow(fs, fs->fatStart + offset / kFatSectorSize) != FAT_OK) return kChainDiskError;
            uint32_t value = low | static_cast<uint32_t>(fs->window[offset % kFatSectorSize]) << 8;
            return cluster & 1 ? value >> 4 : value & 0xFFF;
        }
        case FS_FAT16:
            if (fatLoadWindow(fs, fs->fatStart + cluster / (kFatSectorSize / 2)) != FAT_OK) return kChainDiskError;
            return ld16(fs->window + cluster * 2 % kFatSectorSize);
        case FS_FAT32:
            if (fatLoadWindow(fs, fs->fatStart + cluster / (kFatSectorSize / 4)) != FAT_OK) return kChainDiskError;
            return ld32(fs->window + cluster * 4 % kFatSectorSize) & 0x0FFFFFFF;
        case FS_EXFAT: {
            if (!((object->size != 0 && object->firstCluster != 0) || object->chainState == kChainInFat))
                return kChainInvalid;
            uint32_t index = cluster - object->firstCluster;
            uint64_t lastIndex = object->size ? (object->size - 1) / kFatSectorSize / fs->clusterSectors : 0;
            uint8_t state = object->chainState & 3;
            if (state == kChainContiguous) {
                if (cluster < object->firstCluster || index > lastIndex) return kChainInvalid;
                if (index == lastIndex) return kExfatEndOfChain;
                // A size larger than the volume must not run the chain off its end.
                return cluster + 1 < fs->fatEntryCount ? cluster + 1 : kChainInvalid;
            }
            if (state == kChainFragmenting && cluster >= object->firstCluster && index < object->contiguousClusters)
                return cluster + 1;
            if (object->lastFragmentClusters != 0) return kExfatEndOfChain;
            if (fatLoadWindow(fs, fs->fatStart + cluster / (kFatSectorSize / 4)) != FAT_OK) return kChainDiskError;
            return ld32(fs->window + cluster * 4 % kFatSectorSize) & 0x7FFFFFFF;
        }
        default:
            return kChainInvalid;
    }
}

FATRESULT fatWriteEntry(FATFS* fs, uint32_t cluster, uint32_t value) {
    if (!validCluster(fs, cluster)) return FAT_INTERNAL_ERROR;
    switch (fs->fsType) {
        case FS_FAT12: {
            uint32_t offset = cluster + cluster / 2;
            if (fatLoadWindow(fs, fs->fatStart + offset / kFatSectorSize) != FAT_OK) return FAT_DISK_ERROR;
            uint8_t* p = fs->window + offset % kFatSectorSize;
            *p = static_cast<uint8_t>(cluster & 1 ? (*p & 0x0F) | (value << 4 & 0xF0) : value);
            fs->windowDirty = 1;
            ++offset;
            if (fatLoadWindow(fs, fs->fatStart + offset / kFatSectorSize) != FAT_OK) return FAT_DISK_ERROR;
            p = fs->window + offset % kFatSectorSize;
            *p = static_cast<uint8_t>(cluster & 1 ? value >> 4 : (*p & 0xF0) | (value >> 8 & 0x0F));
            fs->windowDirty = 1;
            return FAT_OK;
        }
        case FS_FAT16:
            if (fatLoadWindow(fs, fs->fatStart + cluster / (kFatSectorSize / 2)) != FAT_OK) return FAT_DISK_ERROR;
            st16(fs->window + cluster * 2 % kFatSectorSize, static_cast<uint16_t>(value));
            fs->windowDirty = 1;
            return FAT_OK;
        case FS_FAT32:
        case FS_EXFAT: {
            if (fatLoadWindow(fs, fs->fatStart + cluster / (kFatSectorSize / 4)) != FAT_OK) return FAT_DISK_ERROR;
            uint8_t* p = fs->window + cluster * 4 % kFatSectorSize;
            if (fs->fsType == FS_FAT32) value = (value & 0x0FFFFFFF) | (ld32(p) & 0xF0000000);
            st32(p, value);
            fs->windowDirty = 1;
            return FAT_OK;
        }
        default:
            return FAT_INTERNAL_ERROR;
    }
}

FATRESULT fatFinishFirstFragment(FATOBJECT* object) {
    if ((object->chainState & 3) != kChainFragmenting) return FAT_OK;
    uint32_t cluster = object->firstCluster;
    for (uint32_t n = object->contiguousClusters; n; --n, ++cluster) {
        FATRESULT result = fatWriteEntry(object->volume, cluster, cluster + 1);
        if (result != FAT_OK) return result;
    }
    object->chainState = static_cast<uint8_t>((object->chainState & ~3) | kChainInFat);
    return FAT_OK;
}

FATRESULT fatFinishLastFragment(FATOBJECT* object, uint32_t lastCluster, uint32_t terminator) {
    while (object->lastFragmentClusters > 0) {
        uint32_t n = object->lastFragmentClusters;
        uint32_t cluster = lastCluster - n + 1;
        FATRESULT result = fatWriteEntry(object->volume, cluster, n > 1 ? cluster + 1 : terminator);
        if (result != FAT_OK) return result;
        --object->lastFragmentClusters;
    }
    return FAT_OK;
}

FATRESULT fatFinishFragments(FATOBJECT* object, uint32_t lastCluster) {
    FATRESULT result = fatFinishFirstFragment(object);
    if (result != FAT_OK) return result;
    return fatFinishLastFragment(object, lastCluster, 0xFFFFFFFF);
}

uint32_t fatGrowChain(FATOBJECT* object, uint32_t last) {
    FATFS* fs = object->volume;
    uint32_t hint;
    if (last == 0) {
        hint = fs->lastCluster;
        if (hint == 0 || hint >= fs->fatEntryCount) hint = 1;
    } else {
        uint32_t next = fatReadEntry(object, last);
        if (next < 2) return kChainInvalid;
        if (next == kChainDiskError) return next;
        if (next < fs->fatEntryCount) return next;  // already followed
        hint = last;
    }
    if (fs->freeClusters == 0) return 0;

    uint32_t found = 0;
    FATRESULT result = FAT_OK;
    if (fs->fsType == FS_EXFAT) {
        found = findClearBit(fs, hint);
        if (found == 0 || found == kChainDiskError) return found;
        result = changeBitmap(fs, found, 1, true);
        if (result == FAT_INTERNAL_ERROR) return kChainInvalid;
        if (result != FAT_OK) return kChainDiskError;
        if (last == 0) {
            object->chainState = static_cast<uint8_t>((object->chainState & ~3) | kChainContiguous);
        } else if ((object->chainState & 3) == kChainContiguous && found != hint + 1) {
            object->contiguousClusters = hint - object->firstCluster;
            object->chainState = static_cast<uint8_t>((object->chainState & ~3) | kChainFragmenting);
        }
        if ((object->chainState & 3) != kChainContiguous) {
            if (found == last + 1) {
                object->lastFragmentClusters = object->lastFragmentClusters ? object->lastFragmentClusters + 1 : 2;
            } else {
                if (object->lastFragmentClusters == 0) object->lastFragmentClusters = 1;
                result = fatFinishLastFragment(object, last, found);
                if (result == FAT_OK) object->lastFragmentClusters = 1;
            }
        }
    } else {
        if (hint == last) {
            uint32_t next = hint + 1 >= fs->fatEntryCount ? 2 : hint + 1;
            uint32_t value = fatReadEntry(object, next);
            if (value == kChainInvalid || value == kChainDiskError) return value;
            if (value == kChainFree) {
                found = next;
            } else if (validCluster(fs, fs->lastCluster)) {
                hint = fs->lastCluster;
            }
        }
        if (found == 0) {
            uint32_t candidate = hint;
            for (;;) {
                ++candidate;
                if (candidate >= fs->fatEntryCount) {
                    candidate = 2;
                    if (candidate > hint) return 0;
                }
                uint32_t value = fatReadEntry(object, candidate);
                if (value == kChainFree) break;
                if (value == kChainInvalid || value == kChainDiskError) return value;
                if (candidate == hint) return 0;
            }
            found = candidate;
        }
        result = fatWriteEntry(fs, found, 0xFFFFFFFF);
        if (result == FAT_OK && last != 0) result = fatWriteEntry(fs, last, found);
    }
    if (result != FAT_OK) return result == FAT_DISK_ERROR ? kChainDiskError : kChainInvalid;
    fs->lastCluster = found;
    if (fs->freeClusters <= fs->fatEntryCount - 2) --fs->freeClusters;
    fs->fsInfoFlags |= kFsInfoChanged;
    return found;
}

FATRESULT fatFreeChain(FATOBJECT* object, uint32_t cluster, uint32_t previous) {
    FATFS* fs = object->volume;
    if (!validCluster(fs, cluster)) return FAT_INTERNAL_ERROR;
    bool exfat = fs->fsType == FS_EXFAT;
    if (previous != 0 && !(exfat && (object->chainState & 3) == kChainContiguous)) {
        FATRESULT result = fatWriteEntry(fs, previous, 0xFFFFFFFF);
        if (result != FAT_OK) return result;
    }
    uint32_t runStart = cluster, runEnd = cluster;
    // A chain never has more links than the volume has clusters; more is a loop.
    for (uint32_t steps = 0;; ++steps) {
        if (steps >= fs->fatEntryCount) return FAT_INTERNAL_ERROR;
        uint32_t next = fatReadEntry(object, cluster);
        if (next == kChainFree) break;
        if (next == kChainInvalid) return FAT_INTERNAL_ERROR;
        if (next == kChainDiskError) return FAT_DISK_ERROR;
        if (!exfat) {
            FATRESULT result = fatWriteEntry(fs, cluster, 0);
            if (result != FAT_OK) return result;
        }
        if (fs->freeClusters < fs->fatEntryCount - 2) {
            ++fs->freeClusters;
            fs->fsInfoFlags |= kFsInfoChanged;
        }
        if (runEnd + 1 == next) {
            runEnd = next;
        } else {
            if (exfat) {
                FATRESULT result = changeBitmap(fs, runStart, runEnd - runStart + 1, false);
                if (result != FAT_OK) return result;
            }
            runStart = runEnd = next;
        }
        cluster = next;
        if (cluster >= fs->fatEntryCount) break;
    }
    if (exfat) {
        if (previous == 0) {
            object->chainState = static_cast<uint8_t>(object->chainState & ~3);
        } else if ((object->chainState & 3) == kChainInFat) {
            uint32_t walk = object->firstCluster;
            for (uint32_t steps = 0; walk != previous; ++steps) {
                if (steps >= fs->fatEntryCount) return FAT_INTERNAL_ERROR;
                uint32_t next = fatReadEntry(object, walk);
                if (next < 2) return FAT_INTERNAL_ERROR;
                if (next == kChainDiskError) return FAT_DISK_ERROR;
                if (next != walk + 1) break;
                ++walk;
            }
            if (walk == previous) object->chainState = static_cast<uint8_t>(object->chainState | kChainContiguous);
        } else if ((object->chainState & 3) == kChainFragmenting && previous >= object->firstCluster &&
                   previous - object->firstCluster <= object->contiguousClusters) {
            object->chainState = static_cast<uint8_t>((object->chainState & ~3) | kChainContiguous);
        }
    }
    return FAT_OK;
}

FATRESULT fatClearCluster(FATFS* fs, uint32_t cluster) {
    if (fatWriteBackWindow(fs) != FAT_OK) return FAT_DISK_ERROR;
    uint64_t sector = fatClusterSector(fs, cluster);
    if (sector == 0) return FAT_INTERNAL_ERROR;
    fs->windowSector = sector;
    std::memset(fs->window, 0, sizeof fs->window);
    uint32_t want = fs->clusterSectors * kFatSectorSize;
    if (want > 32768) want = 32768;
    uint8_t* zeros = nullptr;
    while (want >= 1024 && fs->clusterSectors > 1 && !(zeros = static_cast<uint8_t*>(std::calloc(1, want)))) want /= 2;
    uint32_t written = 0;
    if (zeros) {
        uint32_t step = want / kFatSectorSize;
        while (written < fs->clusterSectors) {
            uint32_t count = fs->clusterSectors - written < step ? fs->clusterSectors - written : step;
            if (fatcache_write(fs->drive, fs, zeros, sector + written, count) != 0) break;
            written += count;
        }
        std::free(zeros);
    } else {
        while (written < fs->clusterSectors && fatcache_write(fs->drive, fs, fs->window, sector + written, 1) == 0)
            ++written;
    }
    return written == fs->clusterSectors ? FAT_OK : FAT_DISK_ERROR;
}

FATRESULT fatSyncVolume(FATFS* fs) {
    if (fatWriteBackWindow(fs) != FAT_OK) return FAT_DISK_ERROR;
    if (fs->fsType == FS_FAT32 && fs->fsInfoFlags == kFsInfoChanged) {
        std::memset(fs->window, 0, sizeof fs->window);
        st32(fs->window, 0x41615252);
        st32(fs->window + 484, 0x61417272);
        st32(fs->window + 488, fs->freeClusters);
        st32(fs->window + 492, fs->lastCluster);
        st16(fs->window + 510, 0xAA55);
        fs->windowSector = fs->volumeStart + 1;
        fatcache_write(fs->drive, fs, fs->window, fs->windowSector, 1);  // FSInfo is only a hint
        fs->fsInfoFlags = 0;
    }
    return fatdisk_control(fs->drive, CTRL_SYNC, nullptr) == 0 ? FAT_OK : FAT_DISK_ERROR;
}

FATRESULT f_freespace(const uint16_t* path, uint32_t* freeClusters, FATFS** volume) {
    FATFS* fs = nullptr;
    FATRESULT result = fatFindVolume(&path, &fs, 0);
    if (result == FAT_INVALID_DRIVE || result == FAT_NOT_REGISTERED || result == FAT_LOCK_FAILED) return result;
    if (result == FAT_OK) {
        *volume = fs;
        if (fs->freeClusters <= fs->fatEntryCount - 2) {
            *freeClusters = fs->freeClusters;
        } else {
            uint32_t count = 0;
            if (fs->fsType == FS_FAT12) {
                FATOBJECT object;
                object.volume = fs;
                for (uint32_t cluster = 2; cluster < fs->fatEntryCount && result == FAT_OK; ++cluster) {
                    uint32_t value = fatReadEntry(&object, cluster);
                    if (value == kChainDiskError)
                        result = FAT_DISK_ERROR;
                    else if (value == kChainInvalid)
                        result = FAT_INTERNAL_ERROR;
                    else if (value == 0)
                        ++count;
                }
            } else if (fs->fsType == FS_EXFAT) {
                uint32_t bits = fs->fatEntryCount - 2;
                for (uint32_t bit = 0; bit < bits && result == FAT_OK;) {
                    result = fatLoadWindow(fs, fs->bitmapStart + bit / kBitsPerSector);
                    for (uint32_t i = bit % kBitsPerSector; result == FAT_OK && i < kBitsPerSector && bit < bits;
                         ++i, ++bit)
                        if (!(fs->window[i / 8] & (1u << (i % 8)))) ++count;
                }
            } else {
                uint32_t width = fs->fsType == FS_FAT16 ? 2 : 4;
                for (uint32_t entry = 0; entry < fs->fatEntryCount && result == FAT_OK;) {
                    result = fatLoadWindow(fs, fs->fatStart + entry / (kFatSectorSize / width));
                    for (uint32_t i = entry % (kFatSectorSize / width);
                         result == FAT_OK && i < kFatSectorSize / width && entry < fs->fatEntryCount; ++i, ++entry) {
                        uint32_t value = width == 2 ? ld16(fs->window + i * 2) : ld32(fs->window + i * 4) & 0x0FFFFFFF;
                        if (value == 0) ++count;
                    }
                }
            }
            if (result == FAT_OK) {
                fs->freeClusters = count;
                fs->fsInfoFlags |= kFsInfoChanged;
                *freeClusters = count;
            }
        }
    }
    fatUnlockVolume(fs);
    return result;
}
