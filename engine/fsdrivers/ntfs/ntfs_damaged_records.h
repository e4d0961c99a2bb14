#pragma once

#include <cstdint>
#include <unordered_set>

#include "engine/fsdrivers/ntfs/ntfs_headers.h"

// The records of one mounted volume that an index names but that cannot be
// served: torn (its update sequence does not match), not in use, reused for
// another item (its sequence number differs from the index entry's), or past
// the end of the MFT.
// Each is logged once, when first met; later accesses answer from here
// without reading the record again, so they log nothing.
class NtfsDamagedRecords {
public:
    // The inode an index entry's reference names; none when it cannot be
    // opened, with `damaged` telling whether that is because of the record.
    ntfs_inode* open(ntfs_volume* volume, MFT_REF reference, bool& damaged);
    void clear() { records_.clear(); }

private:
    // Past this many, damaged records are read (and logged) again.
    static constexpr size_t kLimit = 1 << 16;
    std::unordered_set<uint64_t> records_;
};
