/*
 * Finds the checkpoint that the rest of the scan works from and leaves it in the shared Scan.
 * Block 0 supplies the block count and the place of the descriptor area, that area supplies the
 * newest superblock, and the superblock supplies the checkpoint maps. The steps must run in this
 * order, since each one reads what the previous ones stored or checked. The result is bestXid, the
 * superblock and its address, the table of ephemeral objects and the first used ranges.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/creation/freemap/apfs/apfs_object.h"
#include "engine/creation/freemap/apfs/apfs_scan.h"
#include "engine/creation/freemap/apfs/apfs_scan_failure.h"
#include "engine/interface/diskio/apfs_checksum.h"

namespace tessarine::apfs {

namespace {

// Container superblock fields.
constexpr size_t kNxMagic = 32;
constexpr size_t kNxBlockSize = 36;
constexpr size_t kNxBlockCount = 40;
constexpr size_t kNxReadonlyCompatible = 56;
constexpr size_t kNxIncompatible = 64;
constexpr size_t kNxUuid = 72;
constexpr size_t kNxNextXid = 96;
constexpr size_t kNxDescBlocks = 104;
constexpr size_t kNxDataBlocks = 108;
constexpr size_t kNxDescBase = 112;
constexpr size_t kNxDataBase = 120;
constexpr size_t kNxDescIndex = 136;
constexpr size_t kNxDescLength = 140;
constexpr size_t kNxBlockedOutCount = 1248;
constexpr size_t kNxEvictMappingTree = 1256;
constexpr size_t kNxFusionUuid = 1280;
constexpr size_t kNxFusionMapTree = 1352;
constexpr size_t kNxFusionCache = 1360;
constexpr size_t kNxFusionCacheCount = 1376;
constexpr uint64_t kNxVersion2 = 2;
// At this limit the search of the descriptor area reads 4096 blocks of 4096 bytes, 16 MiB of the
// 256 MiB budget.
constexpr uint32_t kMaxDescBlocks = 4096;

// Checkpoint map fields.
constexpr size_t kCpmFlags = 32;
constexpr size_t kCpmCount = 36;
constexpr size_t kCpmMappings = 40;
constexpr size_t kCpmMappingSize = 40;
constexpr uint32_t kCpmLast = 1;
// Mappings start at byte 40 and take 40 bytes each, so 101 of them end at 4080, and one more would
// run past the 4096-byte block.
constexpr uint32_t kMaxCpmCount = 101;

void readBlockZero(Scan& scan) {
    // readAt is used because readBlocks refuses everything until the block count is set below.
    scan.block0 = scan.reader.readAt(0, kBlockSize);
    const uint8_t* b = scan.block0.data();
    if (!hasMagic(b + kNxMagic, "NXSB")) failScan(ENOTSUP);
    if (!objectChecksumValid(b, kBlockSize) || objectType(b) != kTypeContainerSuperblock) failScan(EIO);
    if (load_le32(b + kNxBlockSize) != kBlockSize) failScan(ENOTSUP);
    const uint64_t blockCount = load_le64(b + kNxBlockCount);
    // Bounding the count by the image length also keeps later products of a block number and
    // kBlockSize from overflowing.
    if (blockCount == 0 || blockCount > scan.reader.imageLength() / kBlockSize) failScan(EIO);
    scan.reader.setBlockCount(blockCount);
    const uint32_t descBlocks = load_le32(b + kNxDescBlocks);
    if (descBlocks == 0 || descBlocks > kMaxDescBlocks) failScan(ENOTSUP);
    const uint64_t descBase = load_le64(b + kNxDescBase);
    // chooseSuperblock adds its index to descBase without another check, so the whole area must
    // fit here.
    if (descBase >= blockCount || blockCount - descBase < descBlocks) failScan(EIO);
}

// The newest superblock of the descriptor area whose checksum holds; a newer
// one that is damaged makes the container unreadable rather than rolled back.
void chooseSuperblock(Scan& scan) {
    const uint8_t* b0 = scan.block0.data();
    const uint64_t descBase = load_le64(b0 + kNxDescBase);
    const uint32_t descBlocks = load_le32(b0 + kNxDescBlocks);
    uint64_t newestDamaged = 0;
    for (uint32_t i = 0; i < descBlocks; ++i) {
        Bytes block = scan.reader.readBlocks(descBase + i, kBlockSize);
        const uint8_t* b = block.data();
        // The area also holds checkpoint maps, and these are passed over along with superblocks
        // that carry another container's UUID.
        if (!hasMagic(b + kNxMagic, "NXSB") || std::memcmp(b + kNxUuid, b0 + kNxUuid, 16) != 0) continue;
        const uint64_t xid = objectXid(b);
        if (!objectChecksumValid(b, kBlockSize)) {
            newestDamaged = std::max(newestDamaged, xid);
        } else if (xid > scan.bestXid) {
            scan.bestXid = xid;
            scan.superblockAddress = descBase + i;
            scan.superblock = std::move(block);
        }
    }
    // Valid superblocks 7 and 8 beside a damaged 9 fail the scan, and so does a damaged copy with
    // the same number as the best one. Zero means no valid superblock was found.
    if (scan.bestXid == 0 || scan.bestXid <= newestDamaged) failScan(EIO);
}

void checkSuperblock(const Scan& scan) {
    const uint8_t* b0 = scan.block0.data();
    const uint8_t* sb = scan.superblock.data();
    // Block 0 may be older than the chosen superblock, but validateObject refuses it when its
    // transaction is newer.
    validateObject(b0, kBlockSize, kTypeContainerSuperblock, scan.bestXid);
    validateObject(sb, kBlockSize, kTypeContainerSuperblock, scan.bestXid);
    if (load_le32(sb + kNxBlockSize) != kBlockSize || load_le64(sb + kNxBlockCount) != scan.reader.blockCount() ||
        scan.bestXid >= load_le64(sb + kNxNextXid))
        failScan(EIO);
    static constexpr uint8_t kNoUuid[16] = {};
    // The incompatible-feature word must equal 2 exactly, so a further bit beside it is refused
    // too. Non-zero fusion, blocked-out or eviction fields also mean an unsupported layout rather
    // than damage, hence ENOTSUP.
    if (load_le64(sb + kNxReadonlyCompatible) != 0 || load_le64(sb + kNxIncompatible) != kNxVersion2 ||
        load_le64(sb + kNxBlockedOutCount) != 0 || load_le64(sb + kNxEvictMappingTree) != 0 ||
        std::memcmp(sb + kNxFusionUuid, kNoUuid, sizeof kNoUuid) != 0 || load_le64(sb + kNxFusionMapTree) != 0 ||
        load_le64(sb + kNxFusionCache) != 0 || load_le64(sb + kNxFusionCacheCount) != 0)
        failScan(ENOTSUP);
    // The area was searched where block 0 places it, so a superblock naming another place would
    // make the ring read below use unsearched blocks.
    if (load_le32(sb + kNxDescBlocks) != load_le32(b0 + kNxDescBlocks) ||
        load_le64(sb + kNxDescBase) != load_le64(b0 + kNxDescBase))
        failScan(EIO);
}

void addMappings(Scan& scan, const uint8_t* map, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* m = map + kCpmMappings + size_t{i} * kCpmMappingSize;
        if (load_le64(m + 16) != 0) continue;  // a volume's object
        if (scan.ephemeral.size() >= Scan::kMaxEphemeralObjects) failScan(ENOBUFS);
        const EphemeralObject object{load_le32(m), load_le32(m + 8), load_le64(m + 32)};
        // The identifier at byte 24 is the key that tree lookups use later; a second mapping for
        // it would be ambiguous and fails the scan.
        if (!scan.ephemeral.emplace(load_le64(m + 24), object).second) failScan(EIO);
    }
}

// The checkpoint maps of the chosen checkpoint, in the ring of the
// descriptor area; the last one carries the last-map flag.
void readCheckpointMaps(Scan& scan) {
    const uint8_t* sb = scan.superblock.data();
    const uint64_t descBase = load_le64(sb + kNxDescBase);
    const uint32_t descBlocks = load_le32(sb + kNxDescBlocks);
    const uint32_t index = load_le32(sb + kNxDescIndex);
    const uint32_t length = load_le32(sb + kNxDescLength);
    if (index >= descBlocks || length == 0 || length > descBlocks) failScan(EIO);
    bool sawMap = false;
    bool sawLast = false;
    for (uint32_t j = 0; j < length; ++j) {
        // The checkpoint may wrap around the end of the area: with 8 blocks, index 6 and length 4,
        // the blocks read are 6, 7, 0 and 1. The sum is made in 64 bits so that it cannot wrap
        // first.
        const uint64_t address = descBase + (uint64_t{index} + j) % descBlocks;
        const Bytes block = scan.reader.readBlocks(address, kBlockSize);
        const uint8_t* b = block.data();
        if (objectType(b) != kTypeCheckpointMap) continue;
        validateObject(b, kBlockSize, kTypeCheckpointMap, scan.bestXid);
        const uint32_t flags = load_le32(b + kCpmFlags);
        const uint32_t count = load_le32(b + kCpmCount);
        // Stricter than validateObject, which also accepts older transactions: a map must belong
        // to exactly this checkpoint. A map that follows the one flagged last fails as well.
        if (objectXid(b) != scan.bestXid || flags > kCpmLast || count > kMaxCpmCount || sawLast) failScan(EIO);
        scan.recordUsed(address, 1);
        addMappings(scan, b, count);
        sawMap = true;
        sawLast = flags == kCpmLast;
    }
    if (!sawMap || !sawLast) failScan(EIO);
}

}  // namespace

void readCheckpoint(Scan& scan) {
    readBlockZero(scan);
    chooseSuperblock(scan);
    checkSuperblock(scan);
    readCheckpointMaps(scan);
    const uint8_t* sb = scan.superblock.data();
    scan.recordUsed(0, 1);
    // The superblock and the map blocks lie inside the descriptor area, so these ranges overlap;
    // mergedUsed joins them before the subtraction.
    scan.recordUsed(scan.superblockAddress, 1);
    scan.recordUsed(load_le64(sb + kNxDescBase), load_le32(sb + kNxDescBlocks));
    scan.recordUsed(load_le64(sb + kNxDataBase), load_le32(sb + kNxDataBlocks));
}

}  // namespace tessarine::apfs
