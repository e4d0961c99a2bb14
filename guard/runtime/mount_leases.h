#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "guard/protocol/control_records.h"
#include "guard/runtime/captured_storage.h"
#include "guard/runtime/mounted_memory.h"

namespace tessarine {

struct StorageGuardMountPeer {
    uint32_t uid = 0;
    int32_t pid = 0;
};

// One storage mounted somewhere, as the mount inventory found it.
struct StorageGuardMountedStorage {
    std::string mountPoint;
    StorageGuardNodeID node;
};

// The lease table: reserve before mounting, activate once mounted, release
// after unmounting. Runs on one serial queue; every hook is called there.
class StorageGuardMountLeases {
public:
    static constexpr size_t kMaximumLeases = 256;
    static constexpr size_t kMaximumRetirements = 1024;
    static constexpr uint64_t kRetirementSeconds = 3600;
    static constexpr uint64_t kUnboundGraceSeconds = 300;

    struct Hooks {
        // Protects the given captures (and unprotects what left); answers the
        // nodes whose protection failed.
        std::function<StorageGuardNodeSet(const std::vector<std::shared_ptr<const StorageGuardCapturedStorage>>&)>
            protect;
        // No process holds the file open (a reader-protected lease needs that).
        std::function<bool(const std::string& path)> holdersAbsent;
        // The requesting user can open the captured file for reading.
        std::function<bool(StorageGuardMountPeer, const StorageGuardCapturedStorage&)> requesterCanRead;
        // The storages mounted now; none while the inventory is incomplete.
        std::function<std::optional<std::vector<StorageGuardMountedStorage>>()> mounts;
        std::function<uint64_t()> nowSeconds;
    };

    struct Entry {
        std::shared_ptr<const StorageGuardCapturedStorage> captured;
        StorageGuardMountPeer peer;
        std::optional<std::string> mountPoint;
        uint64_t created = 0;
        bool readOnlySource = false;
    };
    struct Retirement {
        StorageGuardMountPeer peer;
        StorageGuardNodeID node;
        uint64_t retired = 0;
    };

    StorageGuardMountLeases(std::shared_ptr<StorageGuardMountedMemory> memory, Hooks hooks);

    // Calls `instance` the current run's instance; requests naming another are refused.
    void start(const Uuid& instance) { instance_ = instance; }
    StorageGuardMountReply update(const StorageGuardMountRequest& request, uint32_t uid, int32_t pid,
                                  const Uuid& instance);
    // Recomputes the snapshot from the leases and applies protection.
    StorageGuardNodeSet publishSnapshot();

    // After a complete inventory: drops (and retires) bound leases whose mount
    // is gone and reserved leases whose process died more than 300 s after
    // reserving, then republishes when anything changed.
    void reconcile(const std::vector<StorageGuardMountedStorage>& mounted,
                   const std::function<bool(int32_t pid)>& processAlive);

    size_t count() const { return entries_.size(); }
    bool allBound() const;
    const std::map<std::string, Entry>& entries() const { return entries_; }

private:
    StorageGuardMountReply reserve(const StorageGuardMountRequest& request, StorageGuardMountPeer peer);
    StorageGuardMountReply activateOrRelease(const StorageGuardMountRequest& request, StorageGuardMountPeer peer);
    void pruneRetirements();
    void retire(const std::string& id, const Entry& entry);

    std::shared_ptr<StorageGuardMountedMemory> memory_;
    Hooks hooks_;
    std::optional<Uuid> instance_;
    std::map<std::string, Entry> entries_;
    std::map<std::string, Retirement> retired_;
};

}  // namespace tessarine
