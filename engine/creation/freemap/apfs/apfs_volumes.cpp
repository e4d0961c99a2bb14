/*
 * Checks that the container's volumes have a layout the scan handles and records their metadata
 * blocks as used. readObjectMap turns the container object map into a table from object identifier
 * to newest mapping, and checkVolumes looks up each occupied superblock slot in it before
 * checkVolume reads the volume superblock. The scan must already hold the chosen checkpoint's
 * superblock and transaction identifier. Failures leave by exception, ENOTSUP for unhandled
 * layouts and EIO for contradictory data.
 */
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "engine/creation/freemap/apfs/apfs_object.h"
#include "engine/creation/freemap/apfs/apfs_root_leaf.h"
#include "engine/creation/freemap/apfs/apfs_scan.h"
#include "engine/creation/freemap/apfs/apfs_scan_failure.h"

namespace tessarine::apfs {

namespace {

// Container superblock fields.
constexpr size_t kNxObjectMap = 160;
constexpr size_t kNxMaxVolumes = 180;
constexpr size_t kNxVolumes = 184;
constexpr uint32_t kVolumeSlots = 100;

// Object map fields.
constexpr size_t kOmFlags = 32;
constexpr size_t kOmSnapshotCount = 36;
constexpr size_t kOmTree = 48;
constexpr size_t kOmMostRecentSnapshot = 64;
constexpr size_t kOmPendingRevertMin = 72;
constexpr size_t kOmPendingRevertMax = 80;
constexpr uint32_t kOmManuallyManaged = 1;

// Volume superblock fields.
constexpr size_t kApfsMagic = 32;
constexpr size_t kApfsReadonlyCompatible = 48;
constexpr size_t kApfsIncompatible = 56;
constexpr size_t kApfsRevertToXid = 160;
constexpr size_t kApfsRevertToSuperblock = 168;
constexpr size_t kApfsFlags = 264;
constexpr size_t kApfsRole = 964;
constexpr size_t kApfsRootToXid = 968;
constexpr size_t kApfsEncryptionRolling = 976;
constexpr size_t kApfsVolumeGroup = 1008;
constexpr uint64_t kIncompatibleHandled = 0x1 | 0x8;  // case- and normalization-insensitive
constexpr uint64_t kFlagUnencrypted = 0x1;
// Includes the unencrypted bit, which is required as well: flags 0x1 pass, 0x0 fail for lacking
// it, and 0x3 fail because 0x2 is outside the mask.
constexpr uint64_t kFlagsTolerated = 0x1C5;

// The newest mapping of one virtual object.
struct MappedObject {
    uint64_t xid;
    uint32_t flags;
    uint32_t size;
    // In blocks, while size is in bytes.
    uint64_t address;
};

using ObjectMap = std::map<uint64_t, MappedObject>;

ObjectMap readObjectMap(Scan& scan) {
    const uint64_t mapAddress = load_le64(scan.superblock.data() + kNxObjectMap);
    const Bytes map = scan.reader.readBlocks(mapAddress, kBlockSize);
    const uint8_t* m = map.data();
    validateObject(m, kBlockSize, kTypeObjectMap, scan.bestXid);
    scan.recordUsed(mapAddress, 1);
    // Snapshots or a pending revert would make the newest mapping an insufficient answer, so a map
    // with either is refused.
    if (load_le32(m + kOmFlags) != kOmManuallyManaged || load_le32(m + kOmSnapshotCount) != 0 ||
        load_le64(m + kOmMostRecentSnapshot) != 0 || load_le64(m + kOmPendingRevertMin) != 0 ||
        load_le64(m + kOmPendingRevertMax) != 0)
        failScan(ENOTSUP);

    const uint64_t treeAddress = load_le64(m + kOmTree);
    const Bytes tree = scan.reader.readBlocks(treeAddress, kBlockSize);
    const uint8_t* t = tree.data();
    validateObject(t, kBlockSize, kTypeBtree, scan.bestXid);
    scan.recordUsed(treeAddress, 1);
    if (objectSubtype(t) != kSubtypeObjectMap) failScan(EIO);
    if (RootLeaf::flags(t) != (RootLeaf::kFlagRoot | RootLeaf::kFlagLeaf | RootLeaf::kFlagFixed) ||
        RootLeaf::level(t) != 0)
        failScan(ENOTSUP);
    // Keys and values have fixed sizes, so a table entry is just two 16-bit offsets, 4 bytes in
    // all.
    const RootLeaf leaf(t, 4);
    const size_t space = leaf.space();
    ObjectMap objects;
    bool first = true;
    uint64_t lastId = 0;
    uint64_t lastXid = 0;
    for (uint32_t i = 0; i < leaf.keyCount(); ++i) {
        const size_t k = load_le16(leaf.tableEntry(i));
        const size_t v = load_le16(leaf.tableEntry(i) + 2);
        // Keys are addressed forwards and values backwards, so the bounds differ: a 16-byte key
        // needs 16 bytes after k, a 16-byte value needs v of at least 16. Testing k against space
        // first keeps the subtraction from wrapping.
        if (k > space || v > space || v < 16 || space - k < 16) failScan(EIO);
        const uint64_t id = load_le64(leaf.key(k));
        const uint64_t xid = load_le64(leaf.key(k) + 8);
        // Keys must rise strictly by identifier, then by transaction; a duplicate pair is refused.
        if (!first && (id < lastId || (id == lastId && xid <= lastXid))) failScan(EIO);
        if (xid == 0 || xid > scan.bestXid) failScan(EIO);
        const uint8_t* value = leaf.value(v);
        // Given that order, overwriting leaves the newest mapping: keys (1026, 5) and (1026, 9)
        // end with transaction 9.
        objects[id] = MappedObject{xid, load_le32(value), load_le32(value + 4), load_le64(value + 8)};
        first = false;
        lastId = id;
        lastXid = xid;
    }
    return objects;
}

void checkVolume(Scan& scan, uint64_t id, const MappedObject& mapped) {
    if (mapped.flags != 0 || mapped.size != kBlockSize) failScan(ENOTSUP);
    const Bytes volume = scan.reader.readBlocks(mapped.address, kBlockSize);
    const uint8_t* v = volume.data();
    validateObject(v, kBlockSize, kTypeVolumeSuperblock, scan.bestXid);
    scan.recordUsed(mapped.address, 1);
    // The block must carry the identifier from the slot and the transaction from the mapping, so a
    // valid superblock of another volume or another transaction does not pass.
    if (!hasMagic(v + kApfsMagic, "APSB") || objectId(v) != id || objectXid(v) != mapped.xid) failScan(EIO);
    static constexpr uint8_t kNoGroup[16] = {};
    const uint64_t flags = load_le64(v + kApfsFlags);
    if (load_le64(v + kApfsReadonlyCompatible) != 0 ||
        (load_le64(v + kApfsIncompatible) & ~kIncompatibleHandled) != 0 || (flags & kFlagUnencrypted) == 0 ||
        (flags & ~kFlagsTolerated) != 0 || load_le64(v + kApfsRevertToXid) != 0 ||
        load_le64(v + kApfsRevertToSuperblock) != 0 || load_le64(v + kApfsRootToXid) != 0 ||
        load_le64(v + kApfsEncryptionRolling) != 0 || load_le16(v + kApfsRole) != 0 ||
        std::memcmp(v + kApfsVolumeGroup, kNoGroup, sizeof kNoGroup) != 0)
        failScan(ENOTSUP);
}

}  // namespace

void checkVolumes(Scan& scan) {
    const ObjectMap objects = readObjectMap(scan);
    const uint8_t* sb = scan.superblock.data();
    const uint32_t maxVolumes = load_le32(sb + kNxMaxVolumes);
    if (maxVolumes == 0 || maxVolumes > kVolumeSlots) failScan(EIO);
    std::set<uint64_t> seen;
    // Goes through the whole slot array, not just the first maxVolumes slots, since empty slots
    // may lie between used ones.
    for (uint32_t slot = 0; slot < kVolumeSlots; ++slot) {
        const uint64_t id = load_le64(sb + kNxVolumes + 8 * slot);
        if (id == 0) continue;
        // Refuses an identifier listed twice, and more volumes than the superblock allows.
        if (!seen.insert(id).second || seen.size() > maxVolumes) failScan(EIO);
        const auto mapped = objects.find(id);
        if (mapped == objects.end()) failScan(EIO);
        checkVolume(scan, id, mapped->second);
    }
    if (seen.empty()) failScan(EIO);
}

}  // namespace tessarine::apfs
