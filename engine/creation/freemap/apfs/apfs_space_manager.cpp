/*
 * Reads and checks the space manager of the chosen checkpoint, then lets the chunk bitmaps and
 * free queues be checked against it. readManager looks the object up among the scan's ephemeral
 * objects, so the superblock, its transaction identifier and that table must be filled first. The
 * checked fields travel in a SpaceManager that owns the bytes read. A failed check throws out of
 * the whole scan with EIO or ENOTSUP.
 */
#include "engine/creation/freemap/apfs/apfs_space_manager.h"

#include <cerrno>

#include "engine/creation/freemap/apfs/apfs_object.h"
#include "engine/creation/freemap/apfs/apfs_scan_failure.h"

namespace tessarine::apfs {

namespace {

constexpr size_t kNxSpaceManager = 152;

// Space manager fields.
constexpr size_t kSmBlockSize = 32;
constexpr size_t kSmBlocksPerChunk = 36;
constexpr size_t kSmChunksPerCib = 40;
constexpr size_t kSmCibsPerCab = 44;
constexpr size_t kSmBlockCount = 48;
constexpr size_t kSmChunkCount = 56;
constexpr size_t kSmCibCount = 64;
constexpr size_t kSmCabCount = 68;
constexpr size_t kSmFreeCount = 72;
constexpr size_t kSmAddressOffset = 80;
constexpr size_t kSmSecondBlockCount = 96;
constexpr size_t kSmFlags = 144;
constexpr size_t kSmPoolBlocks = 152;
constexpr size_t kSmPoolBitmapBlocks = 164;
constexpr size_t kSmPoolBitmapBase = 168;
constexpr size_t kSmPoolBase = 176;
constexpr size_t kSmVersion = 336;
constexpr size_t kSmStructSize = 340;
constexpr uint32_t kSmVersioned = 1;
constexpr uint32_t kSmMinStructSize = 344;
constexpr uint32_t kChunksPerCib = 126;
constexpr uint32_t kCibsPerCab = 507;
constexpr uint32_t kBlocksPerChunk = 32768;
constexpr uint64_t kMaxChunkOrCibCount = 65536;
constexpr uint32_t kMaxSpaceManagerBytes = 32768;

SpaceManager readManager(Scan& scan) {
    const uint64_t id = load_le64(scan.superblock.data() + kNxSpaceManager);
    const EphemeralObject* object = scan.ephemeralObject(id);
    // Only the low 16 bits of the type name the kind of object; the rest are flags. The
    // whole-block test makes the block count recorded below exact.
    if (!object || (object->type & 0xFFFF) != kTypeSpaceManager || object->size % kBlockSize != 0 ||
        object->size < kBlockSize || object->size > kMaxSpaceManagerBytes)
        failScan(EIO);
    SpaceManager manager{scan.reader.readBlocks(object->address, object->size), 0, 0, 0, 0, 0, 0};
    const uint8_t* s = manager.bytes.data();
    const size_t size = manager.bytes.size();
    validateObject(s, size, kTypeSpaceManager, scan.bestXid);
    if (objectId(s) != id || objectXid(s) != scan.bestXid || load_le32(s + kSmBlockSize) != kBlockSize ||
        load_le32(s + kSmBlocksPerChunk) != kBlocksPerChunk)
        failScan(EIO);
    scan.recordUsed(object->address, object->size / kBlockSize);

    manager.chunkCount = load_le64(s + kSmChunkCount);
    manager.cibCount = load_le32(s + kSmCibCount);
    // Both counts are bounded here, before they serve in arithmetic below; a chunk count of 0
    // would wrap in the rounding.
    if (load_le64(s + kSmBlockCount) != scan.reader.blockCount() || manager.chunkCount == 0 ||
        manager.chunkCount > kMaxChunkOrCibCount || manager.cibCount == 0 || manager.cibCount > kMaxChunkOrCibCount)
        failScan(ENOTSUP);
    if (load_le32(s + kSmChunksPerCib) != kChunksPerCib || load_le32(s + kSmCibsPerCab) != kCibsPerCab) failScan(EIO);
    const uint32_t flags = load_le32(s + kSmFlags);
    if (load_le32(s + kSmCabCount) != 0 || load_le64(s + kSmSecondBlockCount) != 0 || flags > kSmVersioned)
        failScan(ENOTSUP);
    // Rounds up: 126 chunks need one chunk-info block, 127 need (127 - 1) / 126 + 1 = 2.
    if (manager.cibCount != (manager.chunkCount - 1) / kChunksPerCib + 1) failScan(EIO);
    manager.addressOffset = load_le32(s + kSmAddressOffset);
    if (flags == kSmVersioned) {
        if (load_le32(s + kSmVersion) != 1) failScan(ENOTSUP);
        const uint32_t structSize = load_le32(s + kSmStructSize);
        // The structure must end at or before the address table, or the two would overlap.
        if (structSize < kSmMinStructSize || structSize > size || structSize > manager.addressOffset) failScan(EIO);
    }
    // The offset is bounded before it is subtracted, so the remainder cannot wrap. With 4096 bytes
    // and offset 2520, 1576 bytes remain, room for 197 eight-byte addresses.
    if (manager.addressOffset < kSmMinStructSize || manager.addressOffset > size ||
        (size - manager.addressOffset) / 8 < manager.cibCount)
        failScan(EIO);
    manager.freeCount = load_le64(s + kSmFreeCount);
    manager.poolBase = load_le64(s + kSmPoolBase);
    manager.poolBlocks = load_le64(s + kSmPoolBlocks);
    return manager;
}

}  // namespace

void readSpaceManager(Scan& scan) {
    const SpaceManager manager = readManager(scan);
    readChunkBitmaps(scan, manager);
    const uint8_t* s = manager.bytes.data();
    // The internal pool's blocks and its bitmap blocks are metadata too, so both ranges join the
    // used set.
    scan.recordUsed(manager.poolBase, manager.poolBlocks);
    scan.recordUsed(load_le64(s + kSmPoolBitmapBase), load_le32(s + kSmPoolBitmapBlocks));
    walkFreeQueues(scan, manager);
}

}  // namespace tessarine::apfs
