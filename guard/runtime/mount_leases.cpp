#include "guard/runtime/mount_leases.h"

#include <algorithm>

#include "platform/edition/edition.h"

namespace tessarine {

namespace {

std::pair<uint64_t, uint64_t> leaseKeyOf(const StorageGuardNodeID& node) { return {node.device, node.inode}; }

}  // namespace

StorageGuardMountLeases::StorageGuardMountLeases(std::shared_ptr<StorageGuardMountedMemory> memory, Hooks hooks)
    : memory_(std::move(memory)), hooks_(std::move(hooks)) {}

void StorageGuardMountLeases::start(const Uuid& instance) {
    if (instance_) return;
    instance_ = instance;
    refreshInventory();
}

void StorageGuardMountLeases::report(StorageGuardIndexState state) {
    index_ = state;
    if (hooks_.reportIndex) hooks_.reportIndex(std::move(state));
}

// Nothing is retired, flagged or unflagged on an incomplete picture: a mount
// left out of it may well still be there.
void StorageGuardMountLeases::reportIncomplete() {
    inventoryComplete_ = false;
    report({false, {}});
}

bool StorageGuardMountLeases::boundTo(const Entry& entry, const std::string& mountPoint,
                                      const StorageGuardNativeMount& mount) const {
    return entry.mountPoint && *entry.mountPoint == mountPoint && entry.binding && *entry.binding == mount;
}

bool StorageGuardMountLeases::mountedFor(const StorageGuardNodeID& node, uint32_t uid) const {
    return std::any_of(discovered_.begin(), discovered_.end(), [&](const auto& item) {
        if (!(item.second->node == node)) return false;
        const auto mount = lastSources_.find(item.first);
        return mount != lastSources_.end() && mount->second.owner == uid;
    });
}

bool StorageGuardMountLeases::adoptedBy(const StorageGuardNodeID& node, const std::optional<uint32_t>& owner) const {
    const auto adopted = adopted_.find(leaseKeyOf(node));
    return adopted != adopted_.end() && owner && (*owner == 0 || adopted->second == *owner);
}

bool StorageGuardMountLeases::alive(const StorageGuardMountPeer& peer) const {
    if (!hooks_.processStart) return true;
    const auto started = hooks_.processStart(peer.pid);
    return started && *started == peer.startTicks;
}

void StorageGuardMountLeases::forceRefresh() {
    lastSources_.clear();
    report({false, {}});
    refreshInventory();
}

void StorageGuardMountLeases::refreshInventory() {
    inventoryComplete_ = false;
    const auto table = hooks_.mounts ? hooks_.mounts() : std::nullopt;
    if (!table) return reportIncomplete();

    // Leases whose mount is as it was bound (or that are not bound) must still
    // name their file; the others are left to reconciliation.
    std::set<std::string> invalid;
    for (auto& [id, entry] : entries_) {
        bool stable = !entry.mountPoint;
        if (!stable) {
            const auto now = table->find(*entry.mountPoint);
            stable = now == table->end() ? !entry.binding : entry.binding && *entry.binding == now->second;
        }
        if (!stable) continue;
        StorageGuardCaptureError error{};
        if (auto fresh = entry.captured->recaptured(error))
            entry.captured = std::move(fresh);
        else if (error == StorageGuardCaptureError::resources)
            return reportIncomplete();
        else
            invalid.insert(id);
    }

    const auto boundLease = [&](const std::string& mountPoint, const StorageGuardNativeMount& mount) -> const Entry* {
        for (const auto& [id, entry] : entries_)
            if (boundTo(entry, mountPoint, mount)) return &entry;
        return nullptr;
    };
    const bool imagesNeeded = std::any_of(table->begin(), table->end(), [&](const auto& item) {
        return item.second.source.starts_with("/dev/") && !boundLease(item.first, item.second);
    });
    std::map<std::string, std::string> imageMap;
    if (imagesNeeded) {
        if (*table != lastSources_ || cachedImageSources_.empty()) {
            const auto images = hooks_.images ? hooks_.images() : std::nullopt;
            if (!images) return reportIncomplete();
            cachedImageSources_ = *images;
        }
        imageMap = cachedImageSources_;
    }

    // A mount whose source names no file that can be examined protects
    // nothing and is left out: it must not hold every other mount's readiness
    // (any user may mount this file-system type naming anything). A source
    // that could not be examined for want of descriptors or memory is another
    // matter: the picture is incomplete.
    std::map<std::string, std::shared_ptr<const StorageGuardCapturedStorage>> found;
    for (const auto& [mountPoint, mount] : *table) {
        if (const Entry* lease = boundLease(mountPoint, mount)) {
            found[mountPoint] = lease->captured;
            continue;
        }
        std::string path;
        if (mount.source.starts_with("/dev/")) {
            const auto image = imageMap.find(mount.source);
            if (image == imageMap.end()) continue;
            path = image->second;
        } else if (mount.source.starts_with("/")) {
            path = mount.source;
        } else {
            continue;
        }
        StorageGuardCaptureError error{};
        if (auto captured = StorageGuardCapturedStorage::capture(path, false, error))
            found[mountPoint] = captured;
        else if (error == StorageGuardCaptureError::resources)
            return reportIncomplete();
    }

    discovered_ = found;
    lastSources_ = *table;
    // An adopted flag stays only while a mount of its user (or root) names its file.
    std::erase_if(adopted_, [&](const auto& item) {
        return std::none_of(found.begin(), found.end(), [&](const auto& mounted) {
            const auto owner = table->at(mounted.first).owner;
            return leaseKeyOf(mounted.second->node) == item.first && owner && (*owner == 0 || item.second == *owner);
        });
    });
    inventoryComplete_ = true;

    // A lease whose file is gone or replaced can no longer be protected and
    // must not hold anybody's readiness.
    for (const auto& id : invalid) {
        const auto entry = entries_.find(id);
        if (entry == entries_.end()) continue;
        if (hooks_.log) hooks_.log("Lease on " + entry->second.captured->path + " ended: the file is gone or replaced");
        retire(id, entry->second);
        entries_.erase(entry);
    }
    reconcileLeases(*table);

    // A user is awaited while a mount of theirs names the file of their own
    // living, unbound lease; a mount nobody leased, another user's mount, or
    // one whose client died never holds anybody's readiness.
    StorageGuardIndexState state{true, {}};
    for (const auto& foundMount : found) {
        const auto& [mountPoint, captured] = foundMount;
        const auto& node = captured->node;  // a lambda below reads it: some compilers capture no bindings
        const auto& mount = table->at(mountPoint);
        if (!mount.owner) continue;
        const Entry* bound = boundLease(mountPoint, mount);
        if (bound && bound->captured->node == node) continue;
        if (adoptedBy(node, mount.owner)) continue;
        const bool awaited = std::any_of(entries_.begin(), entries_.end(), [&](const auto& item) {
            const Entry& entry = item.second;
            return !entry.mountPoint && entry.peer.uid == *mount.owner && entry.captured->node == node &&
                   alive(entry.peer);
        });
        if (awaited) state.awaitingUsers.insert(*mount.owner);
    }

    const bool ready = state.awaitingUsers.empty();
    const std::string line = std::string("complete=true ready=") + (ready ? "true" : "false") +
                             " mounts=" + std::to_string(table->size()) + " leases=" + std::to_string(entries_.size()) +
                             " awaitingUsers=" + std::to_string(state.awaitingUsers.size());
    if (line != lastInventoryDiagnostic_) {
        lastInventoryDiagnostic_ = line;
        if (hooks_.log) hooks_.log("Mounted inventory: " + line);
    }
    publishSnapshot();
    report(std::move(state));
}

void StorageGuardMountLeases::reconcileLeases(const StorageGuardMountTable& table) {
    if (!inventoryComplete_) return;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (shouldKeep(it->second, table)) {
            ++it;
            continue;
        }
        retire(it->first, it->second);
        it = entries_.erase(it);
    }
    publishSnapshot();
}

// A bound lease lives while its mount is as bound, an unbound one while the
// process that reserved it lives; either lives on while a mount of its user
// names its file.
bool StorageGuardMountLeases::shouldKeep(const Entry& entry, const StorageGuardMountTable& table) const {
    if (mountedFor(entry.captured->node, entry.peer.uid)) return true;
    if (!entry.mountPoint) return alive(entry.peer);
    const auto mount = table.find(*entry.mountPoint);
    return mount == table.end() ? !entry.binding : entry.binding && *entry.binding == mount->second;
}

StorageGuardNodeSet StorageGuardMountLeases::publishSnapshot() {
    auto snapshot = std::make_shared<StorageGuardMountedSnapshot>();
    // Flags go on reader-protected leases and on files adopted from an earlier
    // run, never on a storage that was only discovered: any user can mount this
    // file-system type naming any file.
    std::vector<std::shared_ptr<const StorageGuardCapturedStorage>> flagged;
    auto add = [&](const StorageGuardCapturedStorage& captured) {
        snapshot->files.insert(captured.node);
        for (const auto& ancestor : captured.ancestors) snapshot->directories.insert(ancestor);
    };
    for (const auto& [id, entry] : entries_) {
        add(*entry.captured);
        if (!entry.readOnlySource) continue;
        snapshot->readerFiles.insert(entry.captured->node);
        flagged.push_back(entry.captured);
    }
    for (const auto& [mountPoint, captured] : discovered_) {
        add(*captured);
        const auto source = lastSources_.find(mountPoint);
        if (source != lastSources_.end() && source->second.readOnly) snapshot->readerFiles.insert(captured->node);
        if (adopted_.contains(leaseKeyOf(captured->node))) flagged.push_back(captured);
    }
    memory_->publish(std::move(snapshot));
    return hooks_.protect ? hooks_.protect(flagged) : StorageGuardNodeSet{};
}

void StorageGuardMountLeases::pruneRetirements() {
    const uint64_t now = hooks_.nowSeconds();
    std::erase_if(retired_, [&](const auto& item) {
        return item.second.retired > now || now - item.second.retired >= kRetirementSeconds;
    });
}

void StorageGuardMountLeases::retire(const std::string& id, const Entry& entry) {
    pruneRetirements();
    retired_[id] = {entry.peer, entry.captured->node, hooks_.nowSeconds()};
    if (retired_.size() > kMaximumRetirements) {
        auto oldest = std::min_element(retired_.begin(), retired_.end(), [](const auto& a, const auto& b) {
            return a.second.retired < b.second.retired;
        });
        retired_.erase(oldest);
    }
}

void StorageGuardMountLeases::update(const StorageGuardMountRequest& request, uint32_t uid, int32_t pid,
                                     const Uuid& instance, std::function<bool()> stillWanted, Reply reply) {
    const StorageGuardMountReply refusal{instance, std::nullopt, false};
    if (!instance_ || !(*instance_ == instance) || !(request.instance == instance) || pid <= 0) return reply(refusal);
    pruneRetirements();
    const StorageGuardMountPeer peer{uid, pid, 0};
    if (request.action == StorageGuardMountRequest::Action::reserve) {
        reserve(request, peer, std::move(stillWanted), [instance, reply = std::move(reply)](auto answer) {
            answer.instance = instance;
            reply(std::move(answer));
        });
        return;
    }
    auto answer = activateOrRelease(request, peer);
    answer.instance = instance;
    reply(std::move(answer));
}

bool StorageGuardMountLeases::roomFor(uint32_t uid) const {
    if (entries_.size() + pending_.size() >= kMaximumLeases) return false;
    size_t held = 0;
    for (const auto& [id, entry] : entries_) held += entry.peer.uid == uid;
    for (const auto& [id, waiting] : pending_) held += waiting.peer.uid == uid;
    return held < kMaximumLeasesPerUser;
}

// A reader-protected lease never shares its file, with a lease or a reserve
// still waiting for its probe.
bool StorageGuardMountLeases::sharesNode(const StorageGuardCapturedStorage& captured, bool readerProtected) const {
    for (const auto& [id, entry] : entries_)
        if (entry.captured->node == captured.node && (entry.readOnlySource || readerProtected)) return true;
    for (const auto& [id, waiting] : pending_)
        if (waiting.captured->node == captured.node && (waiting.readOnlySource || readerProtected)) return true;
    return false;
}

// The flag stops every writer: it goes only on a file the requester could
// change anyway (owns, or may open for writing), and only on a file with one
// link, as another name of it may be someone else's.
std::optional<std::string> StorageGuardMountLeases::flagRefusal(
    StorageGuardMountPeer peer, const StorageGuardCapturedStorage& captured,
    const std::optional<StorageGuardProbeAnswer>& answer) const {
    const auto standing = captured.standing();
    if (!standing) return "the file cannot be examined";
    if (standing->links != 1) return "the file has more than one link";
    if (peer.uid == 0 || standing->owner == peer.uid) return std::nullopt;
    if (answer && answer->writable) return std::nullopt;
    return "uid " + std::to_string(peer.uid) + " neither owns it nor may write to it";
}

void StorageGuardMountLeases::reserve(const StorageGuardMountRequest& request, StorageGuardMountPeer peer,
                                      std::function<bool()> stillWanted, Reply reply) {
    const StorageGuardMountReply refusal{};
    const std::string id = request.lease.text();
    if (entries_.contains(id) || retired_.contains(id) || pending_.contains(id)) return reply(refusal);
    if (!request.path || request.mountPoint || request.expected) return reply(refusal);
    const bool readerProtected = request.readOnlySource.value_or(false);
    // This edition never writes a storage: a lease without the flag has no use
    // and would hold a file unflagged.
    if (!readerProtected && buildEdition() == Edition::localReader) return reply(refusal);
    if (!roomFor(peer.uid)) {
        if (hooks_.log)
            hooks_.log("Cannot protect " + *request.path + ": uid " + std::to_string(peer.uid) +
                       " holds as many leases as one user may");
        return reply(refusal);
    }
    // Only storage files may be protected: the service runs as root and would
    // otherwise lock any file a user names.
    const auto slash = request.path->rfind('/');
    if (!isStorageFileName(slash == std::string::npos ? *request.path : request.path->substr(slash + 1)))
        return reply(refusal);
    if (hooks_.processStart) {
        const auto started = hooks_.processStart(peer.pid);
        if (!started) return reply(refusal);
        peer.startTicks = *started;
    }
    StorageGuardCaptureError error{};
    auto captured = StorageGuardCapturedStorage::capture(*request.path, readerProtected, error, peer.uid);
    if (!captured) {
        if (hooks_.log && error == StorageGuardCaptureError::unavailable && readerProtected)
            hooks_.log("Cannot protect " + *request.path + ": " + describeUnprotectable(*request.path));
        return reply(refusal);
    }
    const auto canonicalName = captured->path.substr(captured->path.rfind('/') + 1);
    if (!isStorageFileName(canonicalName) || sharesNode(*captured, readerProtected)) return reply(refusal);
    // A file a managed operation names (pending, used or expired) is not mounted meanwhile.
    const StorageGuardNodeID node = captured->node;
    if (memory_->withOperations(
            [&](const StorageGuardOperationGrants& grants) { return grants.involves(node.device, node.inode); }))
        return reply(refusal);
    // Refused before the probe when the answer could not change it.
    if (const auto why = flagRefusal(peer, *captured, StorageGuardProbeAnswer{0, 0, true})) {
        if (hooks_.log) hooks_.log("Cannot protect " + captured->path + ": " + *why);
        return reply(refusal);
    }

    pending_[id] = {captured, peer, readerProtected, request};
    if (peer.uid == 0 || !hooks_.probe) return finishReserve(id, std::nullopt, stillWanted, reply);
    hooks_.probe(peer, captured,
                 [this, id, stillWanted = std::move(stillWanted), reply = std::move(reply)](
                     std::optional<StorageGuardProbeAnswer> answer) { finishReserve(id, answer, stillWanted, reply); });
}

// Back on the queue after the probe: whatever may have changed meanwhile is
// checked again before anything is flagged.
void StorageGuardMountLeases::finishReserve(const std::string& id, const std::optional<StorageGuardProbeAnswer>& answer,
                                            const std::function<bool()>& stillWanted, const Reply& reply) {
    const auto found = pending_.find(id);
    if (found == pending_.end()) return;
    const Pending waiting = std::move(found->second);
    pending_.erase(found);
    if (stillWanted && !stillWanted()) return;
    const StorageGuardMountReply refusal{};
    const auto& captured = waiting.captured;
    const StorageGuardNodeID node = captured->node;
    const bool readerProtected = waiting.readOnlySource;
    const auto refuse = [&](const std::optional<std::string>& why) {
        if (why && hooks_.log) hooks_.log("Cannot protect " + captured->path + ": " + *why);
        reply(refusal);
    };
    if (waiting.peer.uid != 0 && (!answer || answer->device != node.device || answer->inode != node.inode))
        return refuse("uid " + std::to_string(waiting.peer.uid) + " cannot read it");
    if (entries_.contains(id) || retired_.contains(id) || !roomFor(waiting.peer.uid) ||
        sharesNode(*captured, readerProtected) || !alive(waiting.peer) || !captured->isIntact())
        return refuse(std::nullopt);
    if (const auto why = flagRefusal(waiting.peer, *captured, answer)) return refuse(why);
    // Holders are looked for before the flag goes on, so that a refused
    // reserve never breaks another process's writes, and once more after it,
    // for one that opened the file meanwhile.
    if (readerProtected && !(hooks_.holdersAbsent && hooks_.holdersAbsent(*captured)))
        return refuse("another process has it open");

    entries_[id] = {captured, waiting.peer, std::nullopt, std::nullopt, readerProtected};
    const auto failed = publishSnapshot();
    const bool held = !failed.contains(node) &&
                      (!readerProtected || (hooks_.holdersAbsent && hooks_.holdersAbsent(*captured))) &&
                      captured->isIntact();
    if (!held) {
        entries_.erase(id);
        publishSnapshot();
        return refuse(std::nullopt);
    }
    reply({{}, StorageGuardMountLease{waiting.request.instance, waiting.request.lease, node, readerProtected}, true});
}

StorageGuardMountReply StorageGuardMountLeases::activateOrRelease(const StorageGuardMountRequest& request,
                                                                  StorageGuardMountPeer peer) {
    const StorageGuardMountReply refusal{};
    const StorageGuardMountReply accepted{{}, std::nullopt, true};
    const bool release = request.action == StorageGuardMountRequest::Action::release;
    const std::string id = request.lease.text();
    const auto found = entries_.find(id);
    if (found == entries_.end()) {
        if (!release || request.path || request.mountPoint) return refusal;
        const auto retirement = retired_.find(id);
        if (retirement == retired_.end() || retirement->second.peer.uid != peer.uid ||
            retirement->second.peer.pid != peer.pid || !request.expected ||
            !(*request.expected == retirement->second.node))
            return refusal;
        return accepted;
    }
    const Entry& entry = found->second;
    if (request.path || entry.peer.uid != peer.uid || entry.peer.pid != peer.pid || !request.expected ||
        !(*request.expected == entry.captured->node))
        return refusal;
    const auto table = hooks_.mounts ? hooks_.mounts() : std::nullopt;
    if (!table) return refusal;
    const StorageGuardNodeID node = entry.captured->node;
    const uint32_t user = entry.peer.uid;
    if (!release) {
        if (!request.mountPoint) return refusal;
        // Only the user's own mount binds: anyone can mount a file naming it.
        const auto mount = table->find(*request.mountPoint);
        if (mount == table->end() || mount->second.owner != user) return refusal;
        refreshInventory();
        if (!inventoryComplete_) return refusal;
        const auto still = entries_.find(id);
        if (still == entries_.end() || !still->second.captured->isIntact()) return refusal;
        const auto there = discovered_.find(*request.mountPoint);
        const auto now = lastSources_.find(*request.mountPoint);
        if (there == discovered_.end() || !(there->second->node == node) || now == lastSources_.end() ||
            !(now->second == mount->second))
            return refusal;
        still->second.mountPoint = request.mountPoint;
        still->second.binding = mount->second;
        publishSnapshot();
        refreshInventory();
        return accepted;
    }
    if (request.mountPoint) return refusal;
    refreshInventory();
    if (!inventoryComplete_ || mountedFor(node, user)) return refusal;
    const auto still = entries_.find(id);
    if (still == entries_.end()) {
        // The refresh found its mount gone and retired it already.
        const auto retirement = retired_.find(id);
        return retirement != retired_.end() && retirement->second.peer.pid == peer.pid ? accepted : refusal;
    }
    const Entry gone = still->second;
    entries_.erase(still);
    retire(id, gone);
    refreshInventory();
    publishSnapshot();
    return accepted;
}

}  // namespace tessarine
