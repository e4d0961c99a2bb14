// The extents B-tree: its header node, the descent from the root to the
// leaf that may hold the search key, and the walk along the leaves. Every
// node is checked before use and the walk is bounded by the node count.

#include <algorithm>
#include <cerrno>

#include "engine/creation/freemap/hfsp_format.h"
#include "engine/creation/freemap/hfsp_free_map.h"

using tessarine::freemap::kMaxExtents;
using tessarine::freemap::hfsp::be16;
using tessarine::freemap::hfsp::be32;
using tessarine::freemap::hfsp::recordedOr5;

namespace {

// Node kinds as stored in byte 8 of the node descriptor.
constexpr uint8_t kIndexNode = 0x00;
constexpr uint8_t kLeafNode = 0xFF;
// Upper bound on the leaf walk, which uses the smaller of this and the tree's node count.
constexpr uint64_t kMaxLeavesWalked = 1048575;

// Filled from the header node once its fields are checked. The code below relies on nodeSize being
// a power of two from 512 to 32768, depth lying in 1 to 32, and root being nonzero and below
// totalNodes.
struct HfspTreeShape {
    uint32_t nodeSize;
    uint32_t totalNodes;
    uint32_t depth;
    uint32_t root;
};

// Reads `length` bytes at `position` of the B-tree file, mapped through its
// extents; 0 or a code.
int32_t hfspReadTreeBytes(const tvm_legacy_hfsp_btree& tree, uint64_t position, unsigned char* out, uint64_t length) {
    tvm_legacy_volume* volume = tree.volume;
    // Written as a subtraction so that position plus length cannot overflow.
    if (position > tree.fileSize || length > tree.fileSize - position) return tvm_fs_error(volume, EIO);
    uint64_t fileAt = 0;
    uint64_t walked = 0;
    // fileAt is the file position at which the current extent begins. With extents of 4096 and
    // 8192 bytes, a read of 2048 at 3072 takes 1024 bytes from the end of the first, then 1024
    // from the start of the second.
    for (const tvm_legacy_extent* node = tree.extents; node != nullptr && length != 0; node = node->next) {
        // Ends the walk on a list that is circular or too long.
        if (++walked > kMaxExtents) return tvm_fs_error(volume, EIO);
        if (position < fileAt + node->length) {
            const uint64_t inside = position - fileAt;
            const uint64_t piece = std::min(length, node->length - inside);
            if (tvm_legacy_fs_read_data(volume, out, node->offset + inside, static_cast<ssize_t>(piece)) !=
                static_cast<ssize_t>(piece))
                return recordedOr5(volume);
            out += piece;
            position += piece;
            length -= piece;
        }
        fileAt += node->length;
    }
    // Bytes still wanted here mean that the extents end before the file size does.
    return length == 0 ? 0 : tvm_fs_error(volume, EIO);
}

// Orders keys by file number, then fork byte, then start block. The search callback must use the
// same order, since descent and leaf walk both stop at the first greater key.
int hfspCompareKeys(const unsigned char* a, const unsigned char* b) {
    const uint32_t fileA = be32(a + 4), fileB = be32(b + 4);
    if (fileA != fileB) return fileA < fileB ? -1 : 1;
    if (a[2] != b[2]) return a[2] < b[2] ? -1 : 1;
    const uint32_t startA = be32(a + 8), startB = be32(b + 8);
    if (startA != startB) return startA < startB ? -1 : 1;
    return 0;
}

// Offsets are two-byte values stored backwards from the node's end: in a node of 4096 bytes,
// record 0 has its offset at 4094 and record 2 at 4090. The index equal to the record count gives
// the start of the free space, which is also the end of the last record.
uint32_t hfspRecordOffset(const unsigned char* node, uint32_t nodeSize, uint32_t index) {
    return be16(node + nodeSize - 2 * (index + 1));
}

// An index or leaf node of the given height: its descriptor, record offsets,
// record sizes, keys (length 10, fork 0 or 0xFF, strictly increasing) and,
// in an index node, child numbers. true when sound.
bool hfspNodeIsSound(const unsigned char* node, const HfspTreeShape& shape, uint8_t kind, uint32_t height) {
    const uint32_t records = be16(node + 10);
    if (node[8] != kind || node[9] != height || be16(node + 12) != 0) return false;
    // Keeps the offset table clear of the 14-byte descriptor. A 512-byte node allows 248 records,
    // whose 249 offsets fill the 498 bytes after it.
    if (records < 1 || records > (shape.nodeSize - 14) / 2 - 1) return false;
    if (be32(node) >= shape.totalNodes || be32(node + 4) >= shape.totalNodes) return false;
    // A leaf record is a 12-byte key, length field included, plus eight descriptors of 8 bytes:
    // 76. An index record is the key plus a 4-byte child number: 16.
    const uint32_t smallest = kind == kLeafNode ? 76 : 16;
    // The free space may not begin inside the offset table. As the offsets below must rise towards
    // this value, it bounds the records too.
    if (hfspRecordOffset(node, shape.nodeSize, records) > shape.nodeSize - 2 * records - 2) return false;
    // Every offset first, so that no record is read before its end is known to lie in the node.
    for (uint32_t i = 0; i < records; ++i) {
        const uint32_t offset = hfspRecordOffset(node, shape.nodeSize, i);
        const uint32_t next = hfspRecordOffset(node, shape.nodeSize, i + 1);
        if (offset % 2 != 0 || offset < 14 || offset >= next || next - offset < smallest) return false;
    }
    for (uint32_t i = 0; i < records; ++i) {
        const unsigned char* key = node + hfspRecordOffset(node, shape.nodeSize, i);
        if (be16(key) != 10 || (key[2] != 0x00 && key[2] != 0xFF)) return false;
        if (i > 0 && hfspCompareKeys(node + hfspRecordOffset(node, shape.nodeSize, i - 1), key) >= 0) return false;
        // Node 0 is the header node, so it cannot be a child.
        if (kind == kIndexNode && (be32(key + 12) == 0 || be32(key + 12) >= shape.totalNodes)) return false;
    }
    return true;
}

// The header node: its descriptor and header record, then its record offsets.
int32_t hfspReadHeaderNode(const tvm_legacy_hfsp_btree& tree, HfspTreeShape& shape) {
    tvm_legacy_volume* volume = tree.volume;
    // The node size is not known yet, but the smallest node has 512 bytes, so this much can be
    // read first.
    tessarine::freemap::WipedBytes<512> headBytes;
    const unsigned char* head = headBytes.bytes;
    if (int32_t code = hfspReadTreeBytes(tree, 0, headBytes.bytes, sizeof(headBytes.bytes)); code != 0) return code;
    const uint32_t nodeSize = be16(head + 32);
    const uint32_t totalNodes = be32(head + 36);
    const uint32_t depth = be16(head + 14);
    const uint32_t root = be32(head + 16);
    const uint32_t attributes = be32(head + 52);
    // Limiting totalNodes to fileSize / nodeSize means that a node number below totalNodes lies
    // wholly inside the file. Later reads build on that.
    const bool sound = head[8] == 1 && head[9] == 0 && be16(head + 10) == 3 && nodeSize >= 512 && nodeSize <= 32768 &&
                       (nodeSize & (nodeSize - 1)) == 0 && totalNodes != 0 && totalNodes <= tree.fileSize / nodeSize &&
                       be32(head + 40) <= totalNodes && be32(head) < totalNodes && be32(head + 4) < totalNodes &&
                       (attributes == 2 || attributes == 6) && be16(head + 34) == 10 && depth >= 1 && depth <= 32 &&
                       root != 0 && root < totalNodes && be16(head + 12) == 0 && be32(head + 20) != 0 &&
                       be32(head + 24) != 0 && be32(head + 24) < totalNodes && be32(head + 28) != 0 &&
                       be32(head + 28) < totalNodes;
    if (!sound) return tvm_fs_error(volume, EIO);
    shape = {nodeSize, totalNodes, depth, root};
    auto* node = static_cast<unsigned char*>(tvm_fs_allocate(volume, nodeSize));
    if (node == nullptr) return recordedOr5(volume);
    // The header node is read again at its full size because its record offsets stand at the far
    // end.
    int32_t code = hfspReadTreeBytes(tree, 0, node, nodeSize);
    if (code == 0) {
        // One below 14, so the first offset passes the test for rising offsets.
        uint32_t previous = 13;
        for (uint32_t i = 0; i < 3 && code == 0; ++i) {
            const uint32_t offset = hfspRecordOffset(node, nodeSize, i);
            if ((i == 0 && offset != 14) || offset % 2 != 0 || offset <= previous || offset > nodeSize - 8)
                code = tvm_fs_error(volume, EIO);
            previous = offset;
        }
        // The header record takes 106 bytes from offset 14, so the second record may not start
        // before 120.
        if (code == 0 && hfspRecordOffset(node, nodeSize, 1) - 14 < 106) code = tvm_fs_error(volume, EIO);
    }
    tvm_legacy_fs_put_data(node);
    return code;
}

int32_t hfspReadNode(const tvm_legacy_hfsp_btree& tree, const HfspTreeShape& shape, uint32_t number,
                     unsigned char* node, uint8_t kind, uint32_t height) {
    // Asked once per node, so a cancelled scan stops between nodes in the descent as well as in
    // the leaf walk.
    if (tvm_fat_check_progress(tree.volume) != 0) return static_cast<int32_t>(tree.volume->error);
    // The product needs 64 bits: node 200000 of 32768 bytes starts at 6553600000, past the 32-bit
    // range.
    if (int32_t code = hfspReadTreeBytes(tree, uint64_t{number} * shape.nodeSize, node, shape.nodeSize); code != 0)
        return code;
    return hfspNodeIsSound(node, shape, kind, height) ? 0 : tvm_fs_error(tree.volume, EIO);
}

// From the root down to the leaf whose keys start at or below the search key; 0 or a code.
int32_t hfspDescend(const tvm_legacy_hfsp_btree& tree, const HfspTreeShape& shape,
                    const tvm_legacy_hfsp_btree_callbacks& callbacks, unsigned char* node, uint32_t& leaf) {
    uint32_t current = shape.root;
    // Each level must carry the height expected of it, so a link back up the tree is refused. With
    // a depth of 1 the root is itself the leaf and the loop is skipped.
    for (uint32_t height = shape.depth; height >= 2; --height) {
        if (int32_t code = hfspReadNode(tree, shape, current, node, kIndexNode, height); code != 0) return code;
        uint32_t child = 0;
        const uint32_t records = be16(node + 10);
        for (uint32_t i = 0; i < records; ++i) {
            const unsigned char* key = node + hfspRecordOffset(node, shape.nodeSize, i);
            // Keeps the child of the last key not above the search key. For one fork with keys at
            // blocks 8, 40 and 90, a search for 50 takes the child of 40.
            if (callbacks.compare(key, callbacks.context) > 0) break;
            child = be32(key + 12);
        }
        // The child stays 0 when even the first key lies above the search key.
        if (child == 0 || child == current) return tvm_fs_error(tree.volume, EIO);
        current = child;
    }
    leaf = current;
    return 0;
}

}  // namespace

// Finds the first leaf by descent, then follows forward links and hands matching records to the
// callback. The callback may move its search key on, so one walk can collect a chain of records.
// Finding no match still returns 0; the caller must check what was gathered.
extern "C" int32_t tvm_legacy_hfsp_iterate_btree(const tvm_legacy_hfsp_btree* tree,
                                                 const tvm_legacy_hfsp_btree_callbacks* callbacks) {
    tvm_legacy_volume* volume = tree->volume;
    HfspTreeShape shape{};
    if (int32_t code = hfspReadHeaderNode(*tree, shape); code != 0) return code;
    auto* node = static_cast<unsigned char*>(tvm_fs_allocate(volume, shape.nodeSize));
    if (node == nullptr) return recordedOr5(volume);
    tessarine::freemap::WipedBytes<12> lastKey;
    bool haveLastKey = false;
    uint32_t current = 0;
    int32_t code = hfspDescend(*tree, shape, *callbacks, node, current);
    // A chain of leaves longer than the node count must repeat a node, so this ends circular
    // links.
    const uint64_t limit = std::min<uint64_t>(kMaxLeavesWalked, shape.totalNodes);
    uint32_t previous = 0;
    for (uint64_t visited = 1; code == 0; ++visited) {
        if (visited > limit) {
            code = tvm_fs_error(volume, EIO);
            break;
        }
        if ((code = hfspReadNode(*tree, shape, current, node, kLeafNode, 1)) != 0) break;
        // The back link must name the leaf just left. The first leaf is exempt because the walk
        // may begin in the middle of the chain.
        if (visited > 1 && be32(node + 4) != previous) {
            code = tvm_fs_error(volume, EIO);
            break;
        }
        bool done = false;
        const uint32_t records = be16(node + 10);
        for (uint32_t i = 0; i < records && code == 0 && !done; ++i) {
            const uint32_t offset = hfspRecordOffset(node, shape.nodeSize, i);
            const unsigned char* key = node + offset;
            // Checks the key order across leaves too; the node check covers a single node.
            if (haveLastKey && hfspCompareKeys(lastKey.bytes, key) >= 0) {
                code = tvm_fs_error(volume, EIO);
                break;
            }
            // Copied because the next leaf is read into the same buffer.
            std::copy(key, key + sizeof(lastKey.bytes), lastKey.bytes);
            haveLastKey = true;
            const int order = callbacks->compare(key, callbacks->context);
            // Keys rise, so nothing further on can match. Lower keys are passed over without
            // ending the walk.
            if (order > 0) {
                done = true;
            } else if (order == 0) {
                code = callbacks->record(node, offset, hfspRecordOffset(node, shape.nodeSize, i + 1) - offset,
                                         callbacks->context);
            }
        }
        // Must come before the link is followed, or a finished search would read one more leaf.
        if (code != 0 || done) break;
        previous = current;
        current = be32(node);
        if (current == 0) break;
    }
    tvm_legacy_fs_put_data(node);
    return code;
}
