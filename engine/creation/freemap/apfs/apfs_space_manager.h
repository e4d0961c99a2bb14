#pragma once

#include <cstdint>

#include "engine/creation/freemap/apfs/apfs_bytes.h"
#include "engine/creation/freemap/apfs/apfs_scan.h"

namespace tessarine::apfs {

// The space manager object as read and checked, with the fields its
// chunk-info blocks and free queues are checked against.
struct SpaceManager {
    Bytes bytes;
    uint64_t chunkCount;
    uint32_t cibCount;
    uint32_t addressOffset;  // of the chunk-info block addresses
    uint64_t freeCount;
    uint64_t poolBase;
    uint64_t poolBlocks;
};

// The chunk-info blocks in order: their bitmaps give the candidates, checked
// against every count the space manager keeps.
void readChunkBitmaps(Scan& scan, const SpaceManager& manager);

// The three free queues: freed blocks not yet reusable, which the bitmaps
// must not show free.
void walkFreeQueues(Scan& scan, const SpaceManager& manager);

}  // namespace tessarine::apfs
