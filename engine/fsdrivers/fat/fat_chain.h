#pragma once

#include <cstdint>

#include "engine/fsdrivers/fat/fat_types.h"

// The allocation layer: the one-sector window, FAT entries, the exFAT
// allocation bitmap and chain states, chain growth and release.

// Chain-walk answers besides a cluster number.
constexpr uint32_t kChainFree = 0;
constexpr uint32_t kChainInvalid = 1;
constexpr uint32_t kChainDiskError = 0xFFFFFFFF;
constexpr uint32_t kExfatEndOfChain = 0x7FFFFFFF;

FATRESULT fatLoadWindow(FATFS* fs, uint64_t sector);
FATRESULT fatWriteBackWindow(FATFS* fs);

// What the object's chain says follows cluster: a cluster, an end-of-chain
// value (>= fatEntryCount), kChainFree, kChainInvalid or kChainDiskError.
uint32_t fatReadEntry(FATOBJECT* object, uint32_t cluster);
FATRESULT fatWriteEntry(FATFS* fs, uint32_t cluster, uint32_t value);

// A new cluster after `last` (0 starts a chain): the cluster, 0 when the
// volume is full, 1 on an internal error, 0xFFFFFFFF on a disk error.
uint32_t fatGrowChain(FATOBJECT* object, uint32_t last);
// Frees the chain from cluster on; previous (when not 0) becomes its end.
FATRESULT fatFreeChain(FATOBJECT* object, uint32_t cluster, uint32_t previous);
// exFAT: writes the FAT links that a fragmented object still owes.
FATRESULT fatFinishFirstFragment(FATOBJECT* object);
FATRESULT fatFinishLastFragment(FATOBJECT* object, uint32_t lastCluster, uint32_t terminator);
FATRESULT fatFinishFragments(FATOBJECT* object, uint32_t lastCluster);

// Notices a walk that comes back to a cluster it passed (Brent's method):
// fed a chain's clusters in order, it answers true at the first one it has
// seen again, within two rounds of the loop, keeping nothing of the walk.
struct FatLoopCheck {
    uint32_t mark = 0;  // 0 is never a cluster of a chain
    uint64_t steps = 0;
    uint64_t span = 1;
    bool repeats(uint32_t cluster) {
        if (cluster == mark) return true;
        if (++steps == span) {
            mark = cluster;
            span *= 2;
            steps = 0;
        }
        return false;
    }
};

// First sector of a cluster; 0 for a number outside the volume.
uint64_t fatClusterSector(const FATFS* fs, uint32_t cluster);
FATRESULT fatClearCluster(FATFS* fs, uint32_t cluster);
// Writes back the window and FSInfo, then flushes the disk.
FATRESULT fatSyncVolume(FATFS* fs);

// Free clusters of the volume the path names (counted once, then kept).
FATRESULT f_freespace(const uint16_t* path, uint32_t* freeClusters, FATFS** volume);
