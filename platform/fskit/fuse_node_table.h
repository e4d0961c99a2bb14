#pragma once

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/fskit/volume.h"

namespace tessarine::fskit {

// The nodes the kernel and the adapter hold. Node IDs are item identifiers;
// the root item (identifier 2) is FUSE_ROOT_ID and is never reclaimed. A node
// lives while something holds it; when the last hold drops, the volume
// reclaims the item. A lookup that meets the reclaim of its node waits for it
// and asks the volume again.
//
// The volume keeps a table of its own (its live items by path, which its
// namespace and open files need); this one counts what the kernel holds. The
// two meet only where a lookup races a reclaim, settled here by epochs and
// tombstones. A lookup that answers another item for a node's identifier
// (an item that changed since the node was made) gives the node that item;
// open files keep the one they opened, and the replaced one is not
// reclaimed: the volume let go of it when it answered another. Folding the volume's table into this one would move the
// volume's path registry, numbering and moved-aside items into the FUSE layer
// for one race, so both stay.
class FuseNodeTable {
public:
    // What holds a node: the kernel's lookups (which its forgets drop), an
    // operation's pin for its span, an open file handle.
    enum Hold : size_t { kernelLookup, pin, openHandle };

    struct Resolved {
        fuse_ino_t nodeid = 0;
        ItemRef item;
        ItemAttributes attributes;
    };

    FuseNodeTable(VolumeRef volume, ItemRef root);
    FuseNodeTable(const FuseNodeTable&) = delete;
    FuseNodeTable& operator=(const FuseNodeTable&) = delete;

    ItemRef itemFor(fuse_ino_t nodeid) const;

    // Looks a name up and holds the answer, asking again after a reclaim.
    // `known`: the item's attributes as a listing gave them (not asked again).
    Result<Resolved> resolve(const ItemRef& directory, const FileName& name, Hold hold,
                             const ItemAttributes* known = nullptr);
    // Holds the item of a creation for the kernel.
    Result<Resolved> registerCreated(const ItemRef& item);
    // An open handle's hold; false when the node is gone.
    bool holdOpen(fuse_ino_t nodeid);
    // Drops `count` of a hold (a forget's count; 1 for the others).
    void drop(fuse_ino_t nodeid, Hold hold, uint64_t count = 1);
    // At unmount the kernel sends no forget or release for what it held:
    // reclaims every node but the root, whatever still holds it.
    void dropAll();

    size_t trackedItemCount() const;  // nodes other than the root
    uint64_t lookupCount(ItemIdentifier id) const;
    unsigned long reclaimCount() const;

private:
    struct Node {
        ItemRef item;
        std::array<uint64_t, 3> holds{};  // by Hold
        bool reclaiming = false;
    };

    // Registers an item the volume answered. Nothing when its node is being
    // reclaimed (ask the volume again). `since` is the reclaim epoch at which
    // the volume was asked: an item whose reclaim began later is stale.
    std::optional<Resolved> registerItem(const ItemRef& item, const ItemAttributes& attributes, Hold hold,
                                         uint64_t since);
    uint64_t beginAsking();
    void endAsking(uint64_t since);
    // The one place a node's holds drop. True when none is left: the node is
    // then marked reclaiming and the caller reclaims it, without the lock.
    bool dropLocked(Node& node, Hold hold, uint64_t count);
    void reclaim(fuse_ino_t nodeid, const ItemRef& item);

    const VolumeRef volume_;

    // Lock order: a leaf. Held neither across a volume call nor while another
    // of the adapter's locks (file handles, directory handles, read streams)
    // is taken; those are leaves too.
    mutable std::mutex mutex_;
    std::condition_variable reclaimed_;
    std::unordered_map<fuse_ino_t, std::unique_ptr<Node>> nodes_;
    unsigned long reclaims_ = 0;
    // Reclaims finished while volume answers were on their way: an answer
    // that names an item reclaimed after it was asked for is asked again.
    uint64_t epoch_ = 0;
    std::multiset<uint64_t> asking_;
    std::vector<std::pair<std::weak_ptr<Item>, uint64_t>> tombstones_;
};

}  // namespace tessarine::fskit
