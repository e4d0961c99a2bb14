/*
 * Turns the space manager's chunk bitmaps into the scan's list of free candidates.
 * readChunkBitmaps visits the chunk-info blocks in index order, readChunk checks each entry and
 * addBitmapFree appends the clear bits. A ChunkWalk carries the running totals across those
 * blocks, and they must match the space manager's own figures at the end. Since chunks must follow
 * one another without gaps, the candidates come out in ascending order, as overlaps and
 * subtractUsed need.
 */
#include <algorithm>
#include <cerrno>
#include <set>

#include "engine/creation/freemap/apfs/apfs_object.h"
#include "engine/creation/freemap/apfs/apfs_scan_failure.h"
#include "engine/creation/freemap/apfs/apfs_space_manager.h"

namespace tessarine::apfs {

namespace {

// Chunk-info block fields.
constexpr size_t kCibIndex = 32;
constexpr size_t kCibChunkInfoCount = 36;
constexpr size_t kCibChunkInfos = 40;
constexpr size_t kChunkInfoSize = 32;
// Entries start at byte 40 and take 32 bytes each, so 126 end at 4072, and one more would pass the
// end of the block.
constexpr uint32_t kCibChunkLimit = 126;
// One 4096-byte bitmap block holds exactly this many bits.
constexpr uint32_t kChunkBlocks = 32768;
// Must stay a multiple of 8, because the loop tests it at byte steps; a full chunk is checked 8
// times.
constexpr uint32_t kBitsBetweenCancelChecks = 4096;

// Adds the clear bits of one chunk's bitmap (least significant bit first) to
// the candidates; answers how many there were.
uint64_t addBitmapFree(Scan& scan, const uint8_t* bitmap, uint64_t chunkStart, uint32_t blocks) {
    uint64_t free = 0;
    for (uint32_t bit = 0; bit < blocks; bit += 8) {
        if (bit % kBitsBetweenCancelChecks == 0) scan.reader.checkCancel();
        const uint8_t byte = bitmap[bit / 8];
        // The last byte may be partial: for 20 blocks the steps cover 8, 8 and 4, and bits beyond
        // the chunk are ignored.
        const uint32_t here = std::min<uint32_t>(8, blocks - bit);
        if (byte == 0) {
            scan.candidates.appendFree(chunkStart + bit, here);
            free += here;
        } else if (byte != 0xFF) {
            // For byte 0xF3, bits 2 and 3 are clear, so two blocks are appended one by one and
            // appendFree joins them into one range.
            for (uint32_t i = 0; i < here; ++i)
                if ((byte & (1u << i)) == 0) {
                    scan.candidates.appendFree(chunkStart + bit + i, 1);
                    ++free;
                }
        }
    }
    return free;
}

struct ChunkWalk {
    uint64_t chunks = 0;   // chunks seen
    uint64_t covered = 0;  // blocks covered by them
    uint64_t free = 0;
};

void readChunk(Scan& scan, const uint8_t* info, uint64_t cibXid, ChunkWalk& walk) {
    scan.reader.checkCancel();
    const uint64_t xid = load_le64(info);
    const uint64_t address = load_le64(info + 8);
    const uint32_t blocks = load_le32(info + 16);
    const uint32_t freeCount = load_le32(info + 20);
    const uint64_t bitmapAddress = load_le64(info + 24);
    const uint64_t blockCount = scan.reader.blockCount();
    // A container of 100000 blocks must have chunks at 0, 32768 and 65536 with 32768 blocks each,
    // then one at 98304 with 1696. A gap, a repeat or a short chunk in the middle fails.
    if (xid == 0 || xid > cibXid || address != walk.covered || blocks == 0 || blocks > kChunkBlocks ||
        blocks < freeCount || address >= blockCount || blocks != std::min<uint64_t>(blockCount - address, kChunkBlocks))
        failScan(EIO);
    uint64_t free = 0;
    if (bitmapAddress != 0) {
        const Bytes bitmap = scan.reader.readBlocks(bitmapAddress, kBlockSize);
        scan.recordUsed(bitmapAddress, 1);
        free = addBitmapFree(scan, bitmap.data(), address, blocks);
    } else {
        // No bitmap: the chunk has never held a block.
        if (freeCount != blocks) failScan(EIO);
        scan.candidates.appendFree(address, blocks);
        free = blocks;
    }
    // The bitmap is read as plain bits with no object header to validate, so this count is what
    // ties it to its entry.
    if (free != freeCount) failScan(EIO);
    ++walk.chunks;
    walk.covered += blocks;
    walk.free += free;
}

}  // namespace

void readChunkBitmaps(Scan& scan, const SpaceManager& manager) {
    std::set<uint64_t> addresses;
    ChunkWalk walk;
    for (uint32_t k = 0; k < manager.cibCount; ++k) {
        const uint64_t address = load_le64(manager.bytes.data() + manager.addressOffset + 8 * size_t{k});
        // A block listed twice would have its chunks read again, so the repeat is refused before
        // any read.
        if (!addresses.insert(address).second) failScan(EIO);
        const Bytes cib = scan.reader.readBlocks(address, kBlockSize);
        const uint8_t* c = cib.data();
        validateObject(c, kBlockSize, kTypeChunkInfoBlock, scan.bestXid);
        scan.recordUsed(address, 1);
        const uint32_t count = load_le32(c + kCibChunkInfoCount);
        // With 130 chunks the first block must hold 126 entries and the second 4; a third finds
        // nothing expected and fails.
        const uint64_t expected = manager.chunkCount > walk.chunks ? manager.chunkCount - walk.chunks : 0;
        if (load_le32(c + kCibIndex) != k || expected == 0 || count != std::min<uint64_t>(expected, kCibChunkLimit))
            failScan(EIO);
        for (uint32_t i = 0; i < count; ++i)
            readChunk(scan, c + kCibChunkInfos + kChunkInfoSize * i, objectXid(c), walk);
    }
    if (walk.covered != scan.reader.blockCount() || walk.chunks != manager.chunkCount || walk.free != manager.freeCount)
        failScan(EIO);
}

}  // namespace tessarine::apfs
