/*
 * Checks the free queues, which hold blocks that were released but are still allocated, against
 * the rest of the scan. walkQueue looks up a queue's tree among the ephemeral objects, validates
 * it as a single root leaf and decodes its entries through readQueueEntry. The bitmaps must have
 * been read before, because each entry is compared with the candidates, and an empty list would
 * let everything pass. Nothing is added to the candidates; only the tree blocks are recorded as
 * used.
 */
#include <cerrno>

#include "engine/creation/freemap/apfs/apfs_object.h"
#include "engine/creation/freemap/apfs/apfs_root_leaf.h"
#include "engine/creation/freemap/apfs/apfs_scan_failure.h"
#include "engine/creation/freemap/apfs/apfs_space_manager.h"

namespace tessarine::apfs {

namespace {

constexpr size_t kSmFreeQueues = 200;
constexpr size_t kFreeQueueSize = 40;
constexpr uint32_t kQueueCount = 3;
constexpr uint32_t kInternalPoolQueue = 0;
constexpr uint32_t kSecondDeviceQueue = 2;
// In a fixed-size entry this offset means that no value is stored, and the entry then stands for a
// single block.
constexpr uint16_t kNoValue = 0xFFFF;
constexpr size_t kQueueKeyLength = 16;
constexpr size_t kQueueValueLength = 8;

// One entry: freed at `xid`, `count` blocks from `block`.
struct QueueEntry {
    uint64_t xid;
    uint64_t block;
    uint64_t count;
};

QueueEntry readQueueEntry(const RootLeaf& leaf, uint32_t i, bool fixed) {
    const uint8_t* toc = leaf.tableEntry(i);
    size_t k = 0;
    size_t v = 0;
    size_t valueLength = 0;
    // A fixed entry holds just the key and value offsets, 4 bytes; a variable one holds offset and
    // length for both, 8 bytes.
    if (fixed) {
        k = load_le16(toc);
        v = load_le16(toc + 2);
        valueLength = v == kNoValue ? 0 : kQueueValueLength;
    } else {
        k = load_le16(toc);
        v = load_le16(toc + 4);
        valueLength = load_le16(toc + 6);
        if (load_le16(toc + 2) != kQueueKeyLength) failScan(EIO);
    }
    const size_t space = leaf.space();
    // Testing k against space first keeps space - k from wrapping.
    if ((valueLength != 0 && valueLength != kQueueValueLength) || k > space || space - k < kQueueKeyLength)
        failScan(EIO);
    QueueEntry entry{load_le64(leaf.key(k)), load_le64(leaf.key(k) + 8), 1};
    if (valueLength != 0) {
        // The value offset counts back from the end of the area, so anything below 8 would leave
        // no room for the 8-byte count.
        if (v > space || v < valueLength) failScan(EIO);
        entry.count = load_le64(leaf.value(v));
    }
    return entry;
}

void walkQueue(Scan& scan, const SpaceManager& manager, uint32_t queue) {
    const uint8_t* q = manager.bytes.data() + kSmFreeQueues + kFreeQueueSize * queue;
    const uint64_t expected = load_le64(q);
    const uint64_t treeId = load_le64(q + 8);
    // A queue without a tree is valid only when it claims to hold no blocks.
    if (treeId == 0) {
        if (expected != 0) failScan(EIO);
        return;
    }
    // The second device's queue may have a tree, but with blocks in it the container is not a
    // single-device one.
    if (queue == kSecondDeviceQueue && expected != 0) failScan(ENOTSUP);
    const EphemeralObject* object = scan.ephemeralObject(treeId);
    if (!object || (object->type & 0xFFFF) != kTypeBtree || object->size != kBlockSize) failScan(ENOTSUP);
    const Bytes tree = scan.reader.readBlocks(object->address, kBlockSize);
    const uint8_t* t = tree.data();
    validateObject(t, kBlockSize, kTypeBtree, scan.bestXid);
    scan.recordUsed(object->address, 1);
    if (objectId(t) != treeId || objectSubtype(t) != kSubtypeFreeQueue) failScan(EIO);
    const uint16_t flags = RootLeaf::flags(t);
    const uint16_t rootLeaf = RootLeaf::kFlagRoot | RootLeaf::kFlagLeaf;
    // Only a tree that is one node is read: it must be root and leaf at once, at level 0, with
    // fixed or variable entries.
    if ((flags != rootLeaf && flags != (rootLeaf | RootLeaf::kFlagFixed)) || RootLeaf::level(t) != 0) failScan(ENOTSUP);
    const bool fixed = (flags & RootLeaf::kFlagFixed) != 0;
    const RootLeaf leaf(t, fixed ? 4 : 8);

    const uint64_t blockCount = scan.reader.blockCount();
    uint64_t total = 0;
    QueueEntry last{0, 0, 0};
    for (uint32_t i = 0; i < leaf.keyCount(); ++i) {
        const QueueEntry e = readQueueEntry(leaf, i, fixed);
        // Keys must strictly ascend by transaction and then by block, so (5, 100) followed by (5,
        // 90) or by another (5, 100) fails.
        if (i > 0 && (e.xid < last.xid || (e.xid == last.xid && e.block <= last.block))) failScan(EIO);
        if (e.xid == 0 || e.xid > scan.bestXid || e.count == 0 || e.block >= blockCount ||
            e.count > blockCount - e.block)
            failScan(EIO);
        // Written as subtractions so that no sum can wrap. For a pool of 50 blocks at 1000, an
        // entry at 1045 may hold 5 blocks but not 6.
        if (queue == kInternalPoolQueue &&
            (e.block < manager.poolBase || e.block - manager.poolBase > manager.poolBlocks ||
             e.count > manager.poolBlocks - (e.block - manager.poolBase)))
            failScan(EIO);
        // Blocks waiting in a queue are still allocated.
        if (scan.candidates.overlaps(e.block, e.count)) failScan(EIO);
        if (e.count > UINT64_MAX - total) failScan(EIO);
        total += e.count;
        last = e;
    }
    // The sum over all entries must equal the count in the queue's header, so a missing or extra
    // entry is noticed.
    if (total != expected) failScan(EIO);
}

}  // namespace

void walkFreeQueues(Scan& scan, const SpaceManager& manager) {
    for (uint32_t queue = 0; queue < kQueueCount; ++queue) walkQueue(scan, manager, queue);
}

}  // namespace tessarine::apfs
