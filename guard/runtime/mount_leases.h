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

#include "guard/capture/captured_storage.h"
#include "guard/control/index_state.h"
#include "guard/protocol/control_records.h"
#include "guard/runtime/mounted_memory.h"
#include "guard/runtime/read_probe.h"

namespace tessarine {

struct StorageGuardMountPeer {
    uint32_t uid = 0;
    int32_t pid = 0;
    // When the process started (processStartTicks): tells it from a later
    // process that was given the same pid.
    uint64_t startTicks = 0;
};

// One mounted storage file system as the mount table shows it: what it was
// mounted from (a file path, or a device path beginning "/dev/"), its mount ID
// and device number, whether it is read-only, and its FUSE owner (user_id=),
// none when the table names none.
struct StorageGuardNativeMount {
    std::string source;
    int32_t id0 = 0;
    int32_t id1 = 0;
    bool readOnly = false;
    std::optional<uint32_t> owner;
    friend bool operator==(const StorageGuardNativeMount&, const StorageGuardNativeMount&) = default;
};
// Mount point → mount.
using StorageGuardMountTable = std::map<std::string, StorageGuardNativeMount>;

// The lease table and the inventory of mounted storages: reserve before
// mounting, activate once mounted, release after unmounting; every refresh
// re-reads the mount table, captures what is mounted, drops leases whose
// mount went away and reports, per user, whether everything is accounted
// for. Runs on one serial queue; every hook is called there, except that a
// reserve's probe runs elsewhere and comes back through the queue.
//
// Any user may mount this file-system type naming any file, so a mount
// counts for a lease only when its FUSE owner is the lease's user.
class StorageGuardMountLeases {
public:
    static constexpr size_t kMaximumLeases = 256;
    static constexpr size_t kMaximumLeasesPerUser = 16;
    static constexpr size_t kMaximumRetirements = 1024;
    static constexpr uint64_t kRetirementSeconds = 3600;

    using Reply = std::function<void(StorageGuardMountReply)>;
    using ProbeDone = std::function<void(std::optional<StorageGuardProbeAnswer>)>;
    // Device and inode of a flag set by an earlier run → the user it was set
    // for (the file's owner when an older journal did not say); a mount keeps
    // it when owned by that user or by root.
    using AdoptedFlags = std::map<std::pair<uint64_t, uint64_t>, std::optional<uint32_t>>;

    struct Hooks {
        // Protects the given captures (and unprotects what left); answers the
        // nodes whose protection failed.
        std::function<StorageGuardNodeSet(const std::vector<std::shared_ptr<const StorageGuardCapturedStorage>>&)>
            protect;
        // No other process holds the captured file open or mapped.
        std::function<bool(const StorageGuardCapturedStorage&)> holdersAbsent;
        // Probes the captured file as the requesting user away from the queue
        // (it may take until its deadline), then calls `done` on the queue
        // with what it found, none when the user cannot read the file. Never
        // asked for root.
        std::function<void(StorageGuardMountPeer, std::shared_ptr<const StorageGuardCapturedStorage>, ProbeDone done)>
            probe;
        // The storages mounted now; none when the table cannot be read
        // consistently or an owner's mount roots cannot be looked up.
        std::function<std::optional<StorageGuardMountTable>()> mounts;
        // Attached disk images: device path → image file; none on failure.
        std::function<std::optional<std::map<std::string, std::string>>()> images;
        std::function<uint64_t()> nowSeconds;
        // The start time of process `pid`, none once it is gone.
        std::function<std::optional<uint64_t>(int32_t pid)> processStart;
        // After every inventory: whether it is complete, and which users have
        // a mount their lease has not bound yet.
        std::function<void(StorageGuardIndexState)> reportIndex;
        std::function<void(const std::string&)> log;
    };

    struct Entry {
        std::shared_ptr<const StorageGuardCapturedStorage> captured;
        StorageGuardMountPeer peer;
        std::optional<std::string> mountPoint;
        std::optional<StorageGuardNativeMount> binding;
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
    // Files the service flagged before a restart: each keeps its flag while a
    // mount owned by its user names it, and counts as bound meanwhile.
    void adopt(AdoptedFlags nodes) { adopted_ = std::move(nodes); }
    bool started() const { return instance_.has_value(); }
    const std::optional<Uuid>& instance() const { return instance_; }

    // Answers through `reply`, at once or, for a reserve that waits for its
    // probe, later from the queue. A reserve whose `stillWanted` answers false
    // by the time it would flag is dropped without an answer.
    void update(const StorageGuardMountRequest& request, uint32_t uid, int32_t pid, const Uuid& instance,
                std::function<bool()> stillWanted, Reply reply);
    void refreshInventory();
    // After a mount-table change notice: images are asked again, not ready until the refresh says so.
    void forceRefresh();
    // Recomputes the snapshot from the leases and discoveries and applies protection.
    StorageGuardNodeSet publishSnapshot();

    size_t count() const { return entries_.size(); }
    // Reserves waiting for their probe.
    size_t pendingCount() const { return pending_.size(); }
    // Complete, and nobody awaited.
    bool ready() const { return index_.complete && index_.awaitingUsers.empty(); }
    const StorageGuardIndexState& indexState() const { return index_; }
    bool inventoryComplete() const { return inventoryComplete_; }
    const std::map<std::string, Entry>& entries() const { return entries_; }
    const std::map<std::string, std::shared_ptr<const StorageGuardCapturedStorage>>& discovered() const {
        return discovered_;
    }
    const std::optional<std::string>& lastInventoryLine() const { return lastInventoryDiagnostic_; }

private:
    struct Pending {
        std::shared_ptr<const StorageGuardCapturedStorage> captured;
        StorageGuardMountPeer peer;
        bool readOnlySource = false;
        StorageGuardMountRequest request;
    };

    void reserve(const StorageGuardMountRequest& request, StorageGuardMountPeer peer, std::function<bool()> stillWanted,
                 Reply reply);
    void finishReserve(const std::string& id, const std::optional<StorageGuardProbeAnswer>& answer,
                       const std::function<bool()>& stillWanted, const Reply& reply);
    // Why `peer` may not have the captured file flagged, none when it may.
    std::optional<std::string> flagRefusal(StorageGuardMountPeer peer, const StorageGuardCapturedStorage& captured,
                                           const std::optional<StorageGuardProbeAnswer>& answer) const;
    bool roomFor(uint32_t uid) const;
    bool sharesNode(const StorageGuardCapturedStorage& captured, bool readerProtected) const;
    StorageGuardMountReply activateOrRelease(const StorageGuardMountRequest& request, StorageGuardMountPeer peer);
    void reconcileLeases(const StorageGuardMountTable& table);
    bool shouldKeep(const Entry& entry, const StorageGuardMountTable& table) const;
    bool alive(const StorageGuardMountPeer& peer) const;
    bool boundTo(const Entry& entry, const std::string& mountPoint, const StorageGuardNativeMount& mount) const;
    // A discovered mount owned by `uid` names the node.
    bool mountedFor(const StorageGuardNodeID& node, uint32_t uid) const;
    // An adopted flag on the node that a mount owned by `owner` keeps.
    bool adoptedBy(const StorageGuardNodeID& node, const std::optional<uint32_t>& owner) const;
    void pruneRetirements();
    void retire(const std::string& id, const Entry& entry);
    void reportIncomplete();
    void report(StorageGuardIndexState state);

    std::shared_ptr<StorageGuardMountedMemory> memory_;
    Hooks hooks_;
    std::optional<Uuid> instance_;
    std::map<std::string, Entry> entries_;
    std::map<std::string, Pending> pending_;
    std::map<std::string, Retirement> retired_;
    std::map<std::string, std::shared_ptr<const StorageGuardCapturedStorage>> discovered_;
    StorageGuardMountTable lastSources_;
    std::map<std::string, std::string> cachedImageSources_;
    AdoptedFlags adopted_;
    StorageGuardIndexState index_;
    bool inventoryComplete_ = false;
    std::optional<std::string> lastInventoryDiagnostic_;
};

}  // namespace tessarine
