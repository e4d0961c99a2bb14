#pragma once

#include <cstdint>

#include "engine/fsdrivers/fat/fat_types.h"

// Three write-through copies between the driver and the disk: the first FAT,
// the FAT12/16 root directory, and directory clusters read ahead when a
// directory is opened. A copy changes only after the disk took the write.

struct cFATClusterCacheSlot {
    uint64_t firstCluster;
    uint32_t clusterCount;  // 0: empty
    uint8_t* data;
    uint64_t* lastUse;
};

class cFATClusterCache {
public:
    uint32_t slotCount = 0;
    cFATClusterCacheSlot* slots = nullptr;
    uint64_t rootFirst = 0;
    uint64_t rootLast = 0;
    uint8_t* rootCopy = nullptr;
    uint32_t sectorBytes = kFatSectorSize;
    uint64_t dataStart = 0;
    uint32_t clusterSectors = 0;
};

// At most 10 MB of cluster data per volume, in slots of up to 20 clusters.
constexpr uint32_t kFatCacheBudget = 10485760;
constexpr uint32_t kFatCacheSlotClusters = 20;
// A larger FAT is read from the disk instead of being copied whole.
constexpr uint64_t kFatMirrorMaxBytes = 256ULL << 20;

FATRESULT fatcache_create(FATFS* volume);
FATRESULT fatcache_destroy(FATFS* volume);
// op 0 loads the first FAT into memory, op 1 releases it.
FATRESULT fatcache_loadFatMirror(uint8_t drive, FATFS* volume, int op);
FATRESULT fatcache_releaseFatMirror(FATFS* volume);

// The driver's only way to the disk (0 = success); a null volume goes straight through.
int fatcache_read(uint8_t drive, FATFS* volume, uint8_t* buffer, uint64_t sector, uint32_t count);
int fatcache_write(uint8_t drive, FATFS* volume, const uint8_t* buffer, uint64_t sector, uint32_t count);
uint8_t* fatcache_lookup(FATFS* volume, uint64_t sector);

// Reads a directory's chain into the cache, later runs first.
FATRESULT fatcache_readAhead(FATDIR* directory, uint32_t cluster);
FATRESULT fatcache_fill(FATFS* volume, uint32_t firstCluster, uint32_t count);
