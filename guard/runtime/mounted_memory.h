#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "guard/capture/node_set.h"
#include "guard/runtime/operation_grants.h"

namespace tessarine {

struct StorageGuardMountedSnapshot {
    StorageGuardNodeSet files;
    StorageGuardNodeSet directories;
    StorageGuardNodeSet readerFiles;
};

// The protected nodes, replaced whole by the runtime, and the permits of
// managed operations, all read under a briefly held leaf lock.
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
    // A mount or unmount: preparations under way are void (the generation
    // saturates, never wraps) and every permit is revoked.
    void invalidateOperations() {
        std::lock_guard guard(lock_);
        if (operationGeneration_ != UINT64_MAX) ++operationGeneration_;
        operations_.revokeAll();
    }
    // A permit never unlinks, renames or overwrites a protected storage or a
    // directory above one; otherwise the permits decide.
    StorageGuardOperationVerdict authorizeManaged(const StorageGuardOperationEvent& event, uint64_t now) {
        std::lock_guard guard(lock_);
        auto protectedNode = [&](const StorageGuardNodeID& node) {
            return value_->files.contains(node) || value_->directories.contains(node);
        };
        if (protectedNode(event.source) || (event.replacement && protectedNode(*event.replacement)))
            return StorageGuardOperationVerdict::refuse;
        return operations_.match(event, now);
    }
    // Runs `work` on the permits under the lock; it must not block.
    template <class Work>
    auto withOperations(Work&& work) {
        std::lock_guard guard(lock_);
        return work(operations_);
    }
    // The same, with the protected snapshot and the generation as one reading.
    template <class Work>
    auto withOperationsAndSnapshot(Work&& work) {
        std::lock_guard guard(lock_);
        return work(operations_, *value_, operationGeneration_);
    }

private:
    mutable std::mutex lock_;
    std::shared_ptr<const StorageGuardMountedSnapshot> value_ = std::make_shared<StorageGuardMountedSnapshot>();
    bool enabled_ = false;
    uint64_t operationGeneration_ = 0;
    StorageGuardOperationGrants operations_;
};

}  // namespace tessarine
