#pragma once

#include <cstdint>
#include <map>

#include "engine/creation/freemap/apfs/apfs_block_ranges.h"
#include "engine/creation/freemap/apfs/apfs_block_reader.h"
#include "engine/creation/freemap/apfs/apfs_bytes.h"

namespace tessarine::apfs {

// A container-level object of the chosen checkpoint, by identifier.
struct EphemeralObject {
    uint32_t type;  // with its flags
    uint32_t size;  // bytes
    uint64_t address;
};

// The working state of one scan, released on every way out of it.
struct Scan {
    static constexpr size_t kMaxEphemeralObjects = 4096;

    explicit Scan(const TVMTVCFreeMapSource& source) : reader(source) {}

    void recordUsed(uint64_t first, uint64_t count) { used.recordUsed(first, count, reader.blockCount()); }
    // The ephemeral object `id`, or null.
    const EphemeralObject* ephemeralObject(uint64_t id) const {
        const auto it = ephemeral.find(id);
        return it == ephemeral.end() ? nullptr : &it->second;
    }

    BlockReader reader;
    uint64_t bestXid = 0;
    uint64_t superblockAddress = 0;
    Bytes block0;      // as read first, for the stability check
    Bytes superblock;  // the chosen checkpoint's
    std::map<uint64_t, EphemeralObject> ephemeral;
    BlockRanges used;        // metadata blocks
    BlockRanges candidates;  // blocks the space manager's bitmaps mark free, ascending
};

// The steps of a scan, in the order they run.

// Block 0, the newest valid checkpoint superblock, its checkpoint maps and
// the checkpoint areas.
void readCheckpoint(Scan& scan);

// The container object map (one lone root leaf) and every volume superblock
// it maps; refuses volumes whose layout the scan does not handle.
void checkVolumes(Scan& scan);

// The space manager, its chunk-info blocks and bitmaps (the candidates), its
// internal pool and its free queues.
void readSpaceManager(Scan& scan);

}  // namespace tessarine::apfs
