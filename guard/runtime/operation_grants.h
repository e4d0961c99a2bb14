#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/values/uuid.h"
#include "guard/capture/node_set.h"
#include "guard/protocol/operation_records.h"

namespace tessarine {

// One unlink or rename as the grants read it.
struct StorageGuardOperationEvent {
    std::vector<uint8_t> peer;  // the actor's 32 token bytes
    bool deleting = false;
    StorageGuardNodeID source;
    std::optional<std::string> sourcePath;
    std::optional<StorageGuardNodeID> sourceParent;       // unlink only
    std::optional<StorageGuardNodeID> destinationParent;  // rename to a new name only
    std::optional<std::string> destinationName;           // rename to a new name only
    std::optional<std::string> destinationPath;           // rename onto an existing file only
    std::optional<StorageGuardNodeID> replacement;        // rename onto an existing file only
    bool regularSource = false;
};

enum class StorageGuardOperationVerdict : uint8_t { refuse = 0, allow = 1, noVerdict = 2 };

// The issued permits of managed operations: one per process, each allowing
// one unlink or rename that fits its spec within 10 s, and fencing the nodes
// of its capture against everybody else meanwhile. Kept inside the mounted
// memory and used only under its lock: nothing here makes a system call.
class StorageGuardOperationGrants {
public:
    static constexpr size_t kMaximumEntries = 128;
    static constexpr uint64_t kLifetimeNanoseconds = 10'000'000'000ull;

    struct Entry {
        Uuid id;
        Uuid owner;
        std::vector<uint8_t> peer;
        StorageGuardOperationSpec spec;
        StorageGuardNodeSet frozen;
        uint64_t expires = 0;
        bool consumed = false;
        // Allows nothing, and refuses every event of its peer until removed.
        bool revoked = false;
    };

    std::optional<Entry> issue(const Uuid& owner, const std::vector<uint8_t>& peer,
                               const StorageGuardOperationSpec& spec, const StorageGuardNodeSet& frozen, uint64_t now);
    // The removed entry's `consumed`, none when `owner` has no entry `id`.
    std::optional<bool> remove(const Uuid& id, const Uuid& owner);
    void revoke(const Uuid& id, const Uuid& owner);
    void revokeAll();
    void removeAll(const Uuid& owner);
    // Some entry, whatever its state, names the node as its source or replaced file.
    bool involves(uint64_t device, uint64_t inode) const;
    void expire(uint64_t now);
    StorageGuardOperationVerdict match(const StorageGuardOperationEvent& event, uint64_t now);

    const std::vector<Entry>& entries() const { return entries_; }

private:
    // What could make an event some entry's candidate, and the processes a
    // revoked entry fences: an event that meets none of it, as nearly every
    // file operation of the machine does, gets no verdict without a scan.
    // Rebuilt whenever an entry comes, goes or is revoked.
    struct Reach {
        StorageGuardNodeSet frozen;
        StorageGuardNodeSet sourceParents;
        StorageGuardNodeSet renameParents;
        std::unordered_set<std::string> paths;  // sources and rename destinations
        std::set<std::vector<uint8_t>> fencedPeers;
        uint64_t firstExpiry = UINT64_MAX;  // of the entries not revoked yet
    };
    void reindex();
    bool outOfReach(const StorageGuardOperationEvent& event) const;

    // Few enough to scan; issue order decides which candidate comes first.
    std::vector<Entry> entries_;
    Reach reach_;
};

}  // namespace tessarine
