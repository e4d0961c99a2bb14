/*
 * Reads the key count and table position from a B-tree node and refuses a table that does not fit;
 * the caller must keep the node's bytes alive.
 */
#include "engine/creation/freemap/apfs/apfs_root_leaf.h"

#include <cerrno>

#include "engine/creation/freemap/apfs/apfs_scan_failure.h"
#include "engine/crypto/base/byte_order.h"

namespace tessarine::apfs {

RootLeaf::RootLeaf(const uint8_t* node, size_t entrySize)
    : node_(node),
      entrySize_(entrySize),
      keyCount_(load_le32(node + 36)),
      tableOffset_(load_le16(node + 40)),
      tableLength_(load_le16(node + 42)) {
    // The product is made in 64 bits, so a huge key count fails instead of wrapping to a small
    // size.
    if (tableOffset_ > kArea || tableLength_ > kArea - tableOffset_ || tableLength_ < uint64_t{entrySize_} * keyCount_)
        failScan(EIO);
}

uint16_t RootLeaf::flags(const uint8_t* node) { return load_le16(node + 32); }
uint16_t RootLeaf::level(const uint8_t* node) { return load_le16(node + 34); }

}  // namespace tessarine::apfs
