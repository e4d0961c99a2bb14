/*
 * Maps kernel node IDs to volume items and counts what holds each one. A lookup notes the current
 * epoch, asks the volume without the lock, then registers the answer, or starts over if a reclaim
 * got in between. When the last hold drops, the node is marked, the volume reclaims the item
 * without the lock, and the node is erased under it. The mutex guards the map, the epoch, the
 * lookups in progress and the tombstones, which have to change together for a stale answer to be
 * noticed.
 */
#include "platform/fskit/fuse_node_table.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/fskit/fs_log.h"
#include "platform/fskit/fuse_attributes.h"
#include "platform/fskit/fuse_call.h"

namespace tessarine::fskit {

FuseNodeTable::FuseNodeTable(VolumeRef volume, ItemRef root) : volume_(std::move(volume)) {
    auto rootNode = std::make_unique<Node>();
    rootNode->item = std::move(root);
    // This hold is nominal: drop and dropAll pass over the root, so it stays in the map for good
    // and trackedItemCount can subtract it.
    rootNode->holds[kernelLookup] = 1;
    nodes_.emplace(FUSE_ROOT_ID, std::move(rootNode));
}

ItemRef FuseNodeTable::itemFor(fuse_ino_t nodeid) const {
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(nodeid);
    if (found == nodes_.end()) return nullptr;
    return found->second->item;
}

uint64_t FuseNodeTable::beginAsking() {
    std::lock_guard lock(mutex_);
    // Several lookups can start at the same epoch, hence a multiset with one entry for each.
    asking_.insert(epoch_);
    return epoch_;
}

void FuseNodeTable::endAsking(uint64_t since) {
    std::lock_guard lock(mutex_);
    // Erases through an iterator to remove a single entry; erasing by value would also end other
    // lookups begun at the same epoch.
    asking_.erase(asking_.find(since));
}

std::optional<FuseNodeTable::Resolved> FuseNodeTable::registerItem(const ItemRef& item,
                                                                   const ItemAttributes& attributes, Hold hold,
                                                                   uint64_t since) {
    fuse_ino_t nodeid = nodeidForIdentifier(attributes.fileID);
    std::unique_lock lock(mutex_);
    for (const auto& [reclaimed, epoch] : tombstones_)
        if (epoch > since && reclaimed.lock() == item) return std::nullopt;  // reclaimed meanwhile: ask again
    auto found = nodes_.find(nodeid);
    if (found != nodes_.end() && found->second->reclaiming) {
        // The volume is letting go of this item: wait, then ask again.
        Node* reclaiming = found->second.get();
        // The wait compares node addresses as well as the ID, because another lookup may register
        // a new node under this ID before this thread wakes.
        reclaimed_.wait(lock, [&] {
            auto now = nodes_.find(nodeid);
            return now == nodes_.end() || now->second.get() != reclaiming;
        });
        return std::nullopt;
    }
    if (found == nodes_.end()) {
        auto fresh = std::make_unique<Node>();
        fresh->item = item;
        found = nodes_.emplace(nodeid, std::move(fresh)).first;
    }
    Node& node = *found->second;
    node.item = item;
    ++node.holds[hold];
    return Resolved{nodeid, node.item, attributes};
}

Result<FuseNodeTable::Resolved> FuseNodeTable::resolve(const ItemRef& directory, const FileName& name, Hold hold,
                                                       const ItemAttributes* known) {
    for (;;) {
        // The epoch has to be noted before the volume is asked; noted later, it could hide a
        // reclaim that overtook the answer. The guard below ends the entry on each return and
        // before each retry.
        uint64_t since = beginAsking();
        struct Asking {
            FuseNodeTable* self;
            uint64_t since;
            ~Asking() { self->endAsking(since); }
        } asking{this, since};
        auto found =
            awaitVolume<ItemAndName>([&](auto reply) { volume_->lookupItem(name, directory, std::move(reply)); });
        if (!found.ok()) return found.error();
        Result<ItemAttributes> attributes = FSError::posix(EIO);
        if (known && known->isValid(kAttributeFileID) && known->fileID > kParentOfRootIdentifier) {
            attributes = *known;
        } else {
            attributes = awaitVolume<ItemAttributes>([&](auto reply) {
                volume_->getAttributes(GetAttributesRequest{}, found.value().item, std::move(reply));
            });
        }
        if (!attributes.ok() || !attributes.value().isValid(kAttributeFileID) || attributes.value().fileID <= 1) {
            // The volume may hold the item for us now: give it back unless
            // the kernel already holds it.
            bool held = false;
            {
                // Compares items, not IDs, since no usable ID came back. The lock ends with this
                // block, ahead of the volume call.
                std::lock_guard lock(mutex_);
                for (auto& [id, node] : nodes_) held = held || node->item == found.value().item;
            }
            if (!held)
                awaitVolume<void>([&](auto reply) { volume_->reclaimItem(found.value().item, std::move(reply)); });
            return attributes.ok() ? FSError::posix(EIO) : attributes.error();
        }
        if (nodeidForIdentifier(attributes.value().fileID) == FUSE_ROOT_ID) {
            // Only ".." can name the root, and the kernel never looks it up.
            return FSError::posix(EIO);
        }
        auto registered = registerItem(found.value().item, attributes.value(), hold, since);
        if (registered) return *registered;
    }
}

Result<FuseNodeTable::Resolved> FuseNodeTable::registerCreated(const ItemRef& item) {
    auto attributes = awaitVolume<ItemAttributes>(
        [&](auto reply) { volume_->getAttributes(GetAttributesRequest{}, item, std::move(reply)); });
    if (!attributes.ok()) return attributes.error();
    if (!attributes.value().isValid(kAttributeFileID) || attributes.value().fileID <= kRootDirectoryIdentifier)
        return FSError::posix(EIO);
    for (;;) {
        // A new item has had no reclaim to miss.
        auto registered = registerItem(item, attributes.value(), kernelLookup, UINT64_MAX);
        if (registered) return *registered;
    }
}

bool FuseNodeTable::holdOpen(fuse_ino_t nodeid) {
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(nodeid);
    if (found == nodes_.end()) return false;
    ++found->second->holds[openHandle];
    return true;
}

bool FuseNodeTable::dropLocked(Node& node, Hold hold, uint64_t count) {
    // Clamped so that the unsigned count cannot wrap: a forget of 5 against 2 lookups leaves 0,
    // and UINT64_MAX clears the hold.
    node.holds[hold] -= std::min(count, node.holds[hold]);
    if (node.reclaiming || std::any_of(node.holds.begin(), node.holds.end(), [](uint64_t n) { return n > 0; }))
        return false;
    // The assignment is intended. Once the mark is set, later calls return false, so a single
    // caller gets to reclaim the node.
    return node.reclaiming = true;
}

void FuseNodeTable::drop(fuse_ino_t nodeid, Hold hold, uint64_t count) {
    if (nodeid == FUSE_ROOT_ID) return;
    ItemRef item;
    {
        std::lock_guard lock(mutex_);
        auto found = nodes_.find(nodeid);
        if (found == nodes_.end() || !dropLocked(*found->second, hold, count)) return;
        // Copied under the lock, as the node may not be read once the lock is released.
        item = found->second->item;
    }
    reclaim(nodeid, item);
}

void FuseNodeTable::dropAll() {
    std::vector<std::pair<fuse_ino_t, ItemRef>> held;
    {
        std::lock_guard lock(mutex_);
        for (auto& [nodeid, node] : nodes_) {
            if (nodeid == FUSE_ROOT_ID) continue;
            bool last = false;
            // dropLocked stands left of the || so that it runs for each hold. With 2 lookups and 1
            // open handle it answers false, false, true; with lookups alone true comes first and
            // is kept.
            for (Hold hold : {kernelLookup, pin, openHandle}) last = dropLocked(*node, hold, UINT64_MAX) || last;
            if (last) held.emplace_back(nodeid, node->item);
        }
    }
    for (auto& [nodeid, item] : held) reclaim(nodeid, item);
}

void FuseNodeTable::reclaim(fuse_ino_t nodeid, const ItemRef& item) {
    // The marked node stays in the map during this call, which is what makes a lookup of the same
    // ID wait. A failure is only logged, and the node goes all the same.
    auto result = awaitVolume<void>([&](auto reply) { volume_->reclaimItem(item, std::move(reply)); });
    if (!result.ok()) {
        fsLog("reclaim of item " + std::to_string(nodeid) + " failed: " + result.error().summary());
        fsDebugLog("reclaim of item " + std::to_string(nodeid) + " failed: " + result.error().message);
    }
    std::lock_guard lock(mutex_);
    // Only answers asked for before a tombstone's epoch can be stale: those
    // asked before this reclaim finished.
    ++epoch_;
    // With lookups begun at 3 and 6 still out, tombstones up to 3 can go: registerItem rejects
    // only epochs above a lookup's own, and none older than 3 is left.
    uint64_t oldest = asking_.empty() ? epoch_ : *asking_.begin();
    std::erase_if(tombstones_, [&](const auto& t) { return t.second <= oldest || t.first.expired(); });
    if (!asking_.empty()) tombstones_.emplace_back(item, epoch_);
    // Erased under the same lock that added the tombstone, so a late answer meets either the
    // marked node or the tombstone. All waiters wake, as they may be waiting for different nodes.
    nodes_.erase(nodeid);
    ++reclaims_;
    reclaimed_.notify_all();
}

size_t FuseNodeTable::trackedItemCount() const {
    std::lock_guard lock(mutex_);
    return nodes_.size() - 1;
}

uint64_t FuseNodeTable::lookupCount(ItemIdentifier id) const {
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(nodeidForIdentifier(id));
    return found == nodes_.end() ? 0 : found->second->holds[kernelLookup];
}

unsigned long FuseNodeTable::reclaimCount() const {
    std::lock_guard lock(mutex_);
    return reclaims_;
}

}  // namespace tessarine::fskit
