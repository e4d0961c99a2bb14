#pragma once

#include <string>
#include <unordered_map>

#include "engine/fsdrivers/ntfs/ntfs_headers.h"

// Where the paths of a read-only NTFS volume lead. Nothing moves on such a
// volume, so a path once listed or looked up keeps its record, and opening it
// again needs no walk from the root through the index of every folder on the
// way. Bounded: when full it starts afresh.
class NtfsReferenceCache {
public:
    void remember(const std::string& path, MFT_REF reference);
    // The reference a path was seen to lead to; false when the path is unknown.
    bool find(const std::string& path, MFT_REF& reference) const;
    void clear() { references_.clear(); }

private:
    static constexpr size_t kLimit = 1 << 17;
    std::unordered_map<std::string, MFT_REF> references_;
};

// The reference of an open inode, with the sequence number its record carries.
MFT_REF ntfs_inode_reference(const ntfs_inode* inode);
