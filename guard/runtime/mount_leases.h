#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "guard/protocol/control_records.h"
#include "guard/runtime/captured_storage.h"
#include "guard/runtime/mounted_memory.h"

namespace tessarine {

struct StorageGuardMountPeer {
    uint32_t uid = 0;
    int32_t pid = 0;
};

// One mounted storage file system as the mount table shows it: what it was
// mounted from (a file path, or a device path beginning "/dev/"), its mount ID
// and device number, and whether it is read-only.
struct StorageGuardNativeMount {
    std::string source;
    int32_t id0 = 0;
    int32_t id1 = 0;
    bool readOnly = false;
    friend bool operator==(const StorageGuardNativeMount&, const StorageGuardNativeMount&) = default;
};
// Mount point → mount.
using StorageGuardMountTable = std::map<std::string, StorageGuardNativeMount>;

// The lease table and the inventory of mounted storages: reserve before
// mounting, activate once mounted, release after unmounting; every refresh
// re-reads the mount table, captures what is mounted, drops leases whose
// mount went away and reports whether everything is accounted for. Runs on
// one serial queue; every hook is called there.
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
        // The storages mounted now; none when the table cannot be read consistently.
        std::function<std::optional<StorageGuardMountTable>()> mounts;
        // Attached disk images: device path → image file; none on failure.
        std::function<std::optional<std::map<std::string, std::string>>()> images;
        std::function<uint64_t()> nowSeconds;
        std::function<bool(int32_t pid)> processAlive;
        // Whether the picture is complete and agrees with the leases; any thread.
        std::function<void(bool ready)> reportReady;
        std::function<void(const std::string&)> log;
    };

    struct Entry {
        std::shared_ptr<const StorageGuardCapturedStorage> captured;
        StorageGuardMountPeer peer;
        std::optional<std::string> mountPoint;
        std::optional<StorageGuardNativeMount> binding;
        uint64_t created = 0;
        bool readOnlySource = false;
    };
    struct Retirement {
        StorageGuardMountPeer peer;
        StorageGuardNodeID node;
        uint64_t retired = 0;
    };

    StorageGuardMountLeases(std::shared_ptr<StorageGuardMountedMemory> memory, Hooks hooks);

    // Serves `instance` (once; a second call changes nothing) and takes the first inventory.
    void start(const Uuid& instance);
    // Files the service flagged before a restart and still finds mounted:
    // they keep their flag while mounted and count as bound.
    void adopt(std::set<std::pair<uint64_t, uint64_t>> nodes) { adopted_ = std::move(nodes); }
    bool started() const { return instance_.has_value(); }

    StorageGuardMountReply update(const StorageGuardMountRequest& request, uint32_t uid, int32_t pid,
                                  const Uuid& instance);
    void refreshInventory();
    // After a mount-table change notice: images are asked again, not ready until the refresh says so.
    void forceRefresh();
    // Recomputes the snapshot from the leases and discoveries and applies protection.
    StorageGuardNodeSet publishSnapshot();

    size_t count() const { return entries_.size(); }
    bool ready() const { return ready_; }
    bool inventoryComplete() const { return inventoryComplete_; }
    const std::map<std::string, Entry>& entries() const { return entries_; }
    const std::map<std::string, std::shared_ptr<const StorageGuardCapturedStorage>>& discovered() const {
        return discovered_;
    }
    const std::optional<std::string>& lastInventoryLine() const { return lastInventoryDiagnostic_; }

private:
    StorageGuardMountReply reserve(const StorageGuardMountRequest& request, StorageGuardMountPeer peer);
    StorageGuardMountReply activateOrRelease(const StorageGuardMountRequest& request, StorageGuardMountPeer peer);
    void reconcileLeases(const StorageGuardMountTable& table);
    bool shouldKeep(const Entry& entry, const StorageGuardMountTable& table, uint64_t now) const;
    bool boundTo(const Entry& entry, const std::string& mountPoint, const StorageGuardNativeMount& mount) const;
    bool discoveredNode(const StorageGuardNodeID& node) const;
    void pruneRetirements();
    void retire(const std::string& id, const Entry& entry);
    void report(bool ready);

    std::shared_ptr<StorageGuardMountedMemory> memory_;
    Hooks hooks_;
    std::optional<Uuid> instance_;
    std::map<std::string, Entry> entries_;
    std::map<std::string, Retirement> retired_;
    std::map<std::string, std::shared_ptr<const StorageGuardCapturedStorage>> discovered_;
    StorageGuardMountTable lastSources_;
    std::map<std::string, std::string> cachedImageSources_;
    std::set<std::pair<uint64_t, uint64_t>> adopted_;
    bool ready_ = false;
    bool inventoryComplete_ = false;
    std::optional<std::string> lastInventoryDiagnostic_;
};

}  // namespace tessarine
