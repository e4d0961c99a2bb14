#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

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

struct StorageGuardMountedSnapshot {
    StorageGuardNodeSet files;
    StorageGuardNodeSet directories;
    StorageGuardNodeSet readerFiles;
};

// The protected nodes, replaced whole by the runtime and read under a
// briefly held leaf lock.
class StorageGuardMountedMemory {
public:
    std::shared_ptr<const StorageGuardMountedSnapshot> value() const {
        std::lock_guard guard(lock_);
        return value_;
    }
    void publish(std::shared_ptr<const StorageGuardMountedSnapshot> snapshot) {
        std::lock_guard guard(lock_);
        value_ = std::move(snapshot);
    }
    bool enabled() const {
        std::lock_guard guard(lock_);
        return enabled_;
    }
    // The snapshot and the switch as one reading.
    std::pair<std::shared_ptr<const StorageGuardMountedSnapshot>, bool> valueAndEnabled() const {
        std::lock_guard guard(lock_);
        return {value_, enabled_};
    }
    void setEnabled(bool enabled) {
        std::lock_guard guard(lock_);
        enabled_ = enabled;
    }
    uint64_t operationGeneration() const {
        std::lock_guard guard(lock_);
        return operationGeneration_;
    }
    // Saturates; never wraps.
    void invalidateOperations() {
        std::lock_guard guard(lock_);
        if (operationGeneration_ != UINT64_MAX) ++operationGeneration_;
    }

private:
    mutable std::mutex lock_;
    std::shared_ptr<const StorageGuardMountedSnapshot> value_ = std::make_shared<StorageGuardMountedSnapshot>();
    bool enabled_ = false;
    uint64_t operationGeneration_ = 0;
};

}  // namespace tessarine
