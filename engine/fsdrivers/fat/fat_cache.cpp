#include "engine/fsdrivers/fat/fat_cache.h"

#include <string.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/memory/secure_wipe.h"
#include "engine/crypto/base/engine_log.h"
#include "engine/fsdrivers/fat/fat_chain.h"
#include "engine/fsdrivers/fat/fat_directory.h"
#include "engine/fsdrivers/fat/fat_disk.h"

namespace {

uint64_t tickNow() { return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()); }

void releaseSlot(cFATClusterCache* cache, cFATClusterCacheSlot& slot) {
    if (slot.data) {
        secure_wipe(slot.data, static_cast<size_t>(slot.clusterCount) * cache->clusterSectors * kFatSectorSize);
        std::free(slot.data);
    }
    std::free(slot.lastUse);
    slot = {};
}

void freeRootDir(cFATClusterCache* cache) {
    if (cache->rootLast - cache->rootFirst > 0xFFFFFFFF) {
        ENGINE_LOG_ERROR("Root dir size is TOO large");
        return;
    }
    if (cache->rootCopy) {
        secure_wipe(cache->rootCopy, (cache->rootLast - cache->rootFirst + 1) * kFatSectorSize);
        std::free(cache->rootCopy);
    }
    cache->rootCopy = nullptr;
    cache->rootFirst = cache->rootLast = 0;
}

bool inFat(const FATFS* volume, uint64_t sector) {
    return volume->fatMirror && sector >= volume->fatStart && sector - volume->fatStart < volume->fatSectors;
}

uint64_t largestTick(const cFATClusterCacheSlot& slot) {
    uint64_t largest = 0;
    for (uint32_t i = 0; slot.lastUse && i < slot.clusterCount; ++i)
        if (slot.lastUse[i] > largest) largest = slot.lastUse[i];
    return largest;
}

}  // namespace

FATRESULT fatcache_create(FATFS* volume) {
    fatcache_destroy(volume);
    auto* cache = new (std::nothrow) cFATClusterCache;
    if (!cache) return FAT_NO_MEMORY;
    cache->dataStart = volume->dataStart;
    cache->clusterSectors = volume->clusterSectors;
    cache->slotCount = kFatCacheBudget / (volume->clusterSectors * kFatSectorSize * kFatCacheSlotClusters);
    if (cache->slotCount) {
        cache->slots = static_cast<cFATClusterCacheSlot*>(std::calloc(cache->slotCount, sizeof(cFATClusterCacheSlot)));
        if (!cache->slots) cache->slotCount = 0;
    }
    volume->clusterCache = cache;
    if (volume->rootEntryCount == 0) return FAT_OK;
    uint32_t rootSectors = volume->rootEntryCount / 16;
    cache->rootCopy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(rootSectors) * kFatSectorSize));
    if (!cache->rootCopy) return FAT_NO_MEMORY;
    cache->rootFirst = volume->rootStart;
    cache->rootLast = volume->rootStart + rootSectors - 1;
    int read = fatdisk_read(volume->drive, cache->rootCopy, volume->rootStart, rootSectors);
    if (read != 0) freeRootDir(cache);
    return read == 0 ? FAT_OK : FAT_DISK_ERROR;
}

FATRESULT fatcache_destroy(FATFS* volume) {
    cFATClusterCache* cache = volume->clusterCache;
    if (!cache) return FAT_OK;
    for (uint32_t i = cache->slotCount; i-- > 0;) releaseSlot(cache, cache->slots[i]);
    std::free(cache->slots);
    freeRootDir(cache);
    delete cache;
    volume->clusterCache = nullptr;
    return FAT_OK;
}

FATRESULT fatcache_releaseFatMirror(FATFS* volume) {
    if (volume->fatMirror) {
        secure_wipe(volume->fatMirror, static_cast<size_t>(volume->fatSectors) * kFatSectorSize);
        std::free(volume->fatMirror);
    }
    volume->fatMirror = nullptr;
    return FAT_OK;
}

FATRESULT fatcache_loadFatMirror(uint8_t drive, FATFS* volume, int op) {
    if (op == 1) return fatcache_releaseFatMirror(volume);
    if (op != 0) return FAT_INVALID_PARAMETER;
    fatcache_releaseFatMirror(volume);
    // The FAT size comes from the boot sector: it must lie on the disk before it is allocated.
    uint64_t bytes = static_cast<uint64_t>(volume->fatSectors) * kFatSectorSize;
    uint64_t diskSectors = 0;
    if (fatdisk_control(drive, GET_SECTOR_COUNT, &diskSectors) != 0 || volume->fatStart > diskSectors ||
        volume->fatSectors > diskSectors - volume->fatStart || bytes == 0 || bytes > kFatMirrorMaxBytes)
        return FAT_INTERNAL_ERROR;
    auto* mirror = static_cast<uint8_t*>(std::malloc(bytes));
    if (!mirror) return FAT_INTERNAL_ERROR;
    if (fatdisk_read(drive, mirror, volume->fatStart, volume->fatSectors) != 0) {
        std::free(mirror);
        return FAT_DISK_ERROR;
    }
    volume->fatMirror = mirror;
    return FAT_OK;
}

uint8_t* fatcache_lookup(FATFS* volume, uint64_t sector) {
    cFATClusterCache* cache = volume ? volume->clusterCache : nullptr;
    if (!cache) return nullptr;
    if (sector < cache->dataStart) {
        if (cache->rootCopy && sector >= cache->rootFirst && sector <= cache->rootLast)
            return cache->rootCopy + (sector - cache->rootFirst) * kFatSectorSize;
        return nullptr;
    }
    uint64_t cluster = (sector - cache->dataStart) / cache->clusterSectors + 2;
    uint64_t inCluster = (sector - cache->dataStart) % cache->clusterSectors;
    for (uint32_t i = cache->slotCount; i-- > 0;) {
        cFATClusterCacheSlot& slot = cache->slots[i];
        if (slot.clusterCount && cluster >= slot.firstCluster && cluster < slot.firstCluster + slot.clusterCount) {
            uint64_t index = cluster - slot.firstCluster;
            slot.lastUse[index] = tickNow();
            return slot.data + (index * cache->clusterSectors + inCluster) * kFatSectorSize;
        }
    }
    return nullptr;
}

int fatcache_read(uint8_t drive, FATFS* volume, uint8_t* buffer, uint64_t sector, uint32_t count) {
    if (volume) {
        while (count && inFat(volume, sector)) {
            std::memcpy(buffer, volume->fatMirror + (sector - volume->fatStart) * kFatSectorSize, kFatSectorSize);
            buffer += kFatSectorSize, ++sector, --count;
        }
        while (count) {
            const uint8_t* cached = fatcache_lookup(volume, sector);
            if (!cached) break;
            std::memcpy(buffer, cached, kFatSectorSize);
            buffer += kFatSectorSize, ++sector, --count;
        }
    }
    return count ? fatdisk_read(drive, buffer, sector, count) : 0;
}

int fatcache_write(uint8_t drive, FATFS* volume, const uint8_t* buffer, uint64_t sector, uint32_t count) {
    if (volume) volume->nameIndexes.clear();
    int result = fatdisk_write(drive, buffer, sector, count);
    if (result != 0 || !volume) return result;
    while (count && inFat(volume, sector)) {
        std::memcpy(volume->fatMirror + (sector - volume->fatStart) * kFatSectorSize, buffer, kFatSectorSize);
        buffer += kFatSectorSize, ++sector, --count;
    }
    while (count) {
        uint8_t* cached = fatcache_lookup(volume, sector);
        if (!cached) break;
        std::memcpy(cached, buffer, kFatSectorSize);
        buffer += kFatSectorSize, ++sector, --count;
    }
    return 0;
}

FATRESULT fatcache_fill(FATFS* volume, uint32_t firstCluster, uint32_t count) {
    cFATClusterCache* cache = volume->clusterCache;
    if (!cache) return FAT_INVALID_OBJECT;
    if (cache->slotCount == 0 || count == 0) return FAT_OK;
    uint64_t last = static_cast<uint64_t>(firstCluster) + count - 1;
    for (bool overlapped = true; overlapped;) {
        overlapped = false;
        for (uint32_t i = cache->slotCount; i-- > 0;) {
            cFATClusterCacheSlot& slot = cache->slots[i];
            if (!slot.clusterCount || slot.firstCluster > last || slot.firstCluster + slot.clusterCount <= firstCluster)
                continue;
            if (slot.firstCluster <= firstCluster && slot.firstCluster + slot.clusterCount > last) return FAT_OK;
            releaseSlot(cache, slot);
            overlapped = true;
            break;
        }
    }
    cFATClusterCacheSlot* chosen = nullptr;
    uint64_t oldest = 0;
    for (uint32_t i = cache->slotCount; i-- > 0;) {
        cFATClusterCacheSlot& slot = cache->slots[i];
        if (!slot.clusterCount) {
            chosen = &slot;
            break;
        }
        uint64_t tick = largestTick(slot);
        if (!chosen || tick < oldest) chosen = &slot, oldest = tick;
    }
    releaseSlot(cache, *chosen);
    size_t bytes = static_cast<size_t>(count) * cache->clusterSectors * kFatSectorSize;
    chosen->lastUse = static_cast<uint64_t*>(std::malloc(count * sizeof(uint64_t)));
    chosen->data = static_cast<uint8_t*>(std::malloc(bytes));
    if (!chosen->lastUse || !chosen->data) {
        std::free(chosen->lastUse);
        std::free(chosen->data);
        *chosen = {};
        return FAT_NO_MEMORY;
    }
    uint64_t now = tickNow();
    for (uint32_t i = 0; i < count; ++i) chosen->lastUse[i] = now;
    chosen->firstCluster = firstCluster;
    chosen->clusterCount = count;
    if (fatdisk_read(volume->drive, chosen->data, fatClusterSector(volume, firstCluster),
                     count * cache->clusterSectors) != 0) {
        releaseSlot(cache, *chosen);
        return FAT_DISK_ERROR;
    }
    return FAT_OK;
}

FATRESULT fatcache_readAhead(FATDIR* directory, uint32_t cluster) {
    FATFS* volume = directory->volume;
    if (cluster == 1) return FAT_INTERNAL_ERROR;
    if (cluster == 0) return volume->rootEntryCount ? FAT_OK : FAT_INTERNAL_ERROR;
    if (cluster >= volume->fatEntryCount) return FAT_INTERNAL_ERROR;
    // Walk the chain once, iteratively, collecting its runs of consecutive
    // clusters; a chain longer than a directory may be is a loop.
    struct Run {
        uint32_t first, count;
    };
    std::vector<Run> runs;
    Run run{cluster, 1};
    uint64_t limit = fatDirectoryLimitBytes(volume) / (static_cast<uint64_t>(volume->clusterSectors) * kFatSectorSize);
    for (uint64_t clusters = 1;; ++clusters) {
        if (clusters > limit + 1) return FAT_INTERNAL_ERROR;
        uint32_t current = run.first + run.count - 1;
        uint32_t next = fatReadEntry(directory, current);
        if (next == kChainDiskError) return FAT_DISK_ERROR;
        if (next == kChainInvalid) return FAT_INTERNAL_ERROR;
        if (next == current + 1 && next < volume->fatEntryCount && run.count < kFatCacheSlotClusters) {
            ++run.count;
            continue;
        }
        runs.push_back(run);
        if (next == kChainFree || next >= volume->fatEntryCount) break;
        run = {next, 1};
    }
    // Later runs first, so that the directory's first run ends with the newest ticks.
    for (size_t i = runs.size(); i-- > 0;) {
        FATRESULT result = fatcache_fill(volume, runs[i].first, runs[i].count);
        if (result != FAT_OK) return result;
    }
    return FAT_OK;
}
