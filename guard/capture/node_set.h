#pragma once

#include <cstdint>
#include <functional>
#include <unordered_set>

#include "guard/protocol/status_records.h"

namespace tessarine {

// Membership by device and inode only: a file replaced in place by another
// with the same numbers is the same node.
struct StorageGuardNodeKeyHash {
    size_t operator()(const StorageGuardNodeID& node) const noexcept {
        return std::hash<uint64_t>()(node.device * 0x9E3779B97F4A7C15ull ^ node.inode);
    }
};
using StorageGuardNodeSet = std::unordered_set<StorageGuardNodeID, StorageGuardNodeKeyHash>;

}  // namespace tessarine
