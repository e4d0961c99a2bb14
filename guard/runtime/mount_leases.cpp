#include "guard/runtime/mount_leases.h"

#include <algorithm>

namespace tessarine {

namespace {

std::pair<uint64_t, uint64_t> keyOf(const StorageGuardNodeID& node) { return {node.device, node.inode}; }

}  // namespace

StorageGuardMountLeases::StorageGuardMountLeases(std::shared_ptr<StorageGuardMountedMemory> memory, Hooks hooks)
    : memory_(std::move(memory)), hooks_(std::move(hooks)) {}

void StorageGuardMountLeases::start(const Uuid& instance) {
    if (instance_) return;
    instance_ = instance;
    refreshInventory();
}

void StorageGuardMountLeases::report(bool ready) {
    ready_ = ready;
    if (hooks_.reportReady) hooks_.reportReady(ready);
}

bool StorageGuardMountLeases::boundTo(const Entry& entry, const std::string& mountPoint,
                                      const StorageGuardNativeMount& mount) const {
    return entry.mountPoint && *entry.mountPoint == mountPoint && entry.binding && *entry.binding == mount;
}

bool StorageGuardMountLeases::discoveredNode(const StorageGuardNodeID& node) const {
    return std::any_of(discovered_.begin(), discovered_.end(),
                       [&](const auto& item) { return item.second->node == node; });
}

void StorageGuardMountLeases::forceRefresh() {
    lastSources_.clear();
    report(false);
    refreshInventory();
}

void StorageGuardMountLeases::refreshInventory() {
    inventoryComplete_ = false;
    const auto table = hooks_.mounts ? hooks_.mounts() : std::nullopt;
    if (!table) {
        report(false);
        return;
    }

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
            if (!images) {
                report(false);
                return;
            }
            cachedImageSources_ = *images;
        }
        imageMap = cachedImageSources_;
    }

    // A mount whose source names no file that can be examined protects
    // nothing and is left out: it must not hold every other mount's readiness
    // (any user may mount this file-system type naming anything).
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
        if (auto captured = StorageGuardCapturedStorage::capture(path, false, error)) found[mountPoint] = captured;
    }

    discovered_ = found;
    lastSources_ = *table;
    // An adopted flag stays only while its storage is mounted.
    std::erase_if(adopted_, [&](const auto& key) {
        return std::none_of(found.begin(), found.end(),
                            [&](const auto& item) { return keyOf(item.second->node) == key; });
    });
    const bool complete = true;
    inventoryComplete_ = complete;
    reconcileLeases(*table);

    // Not ready while a storage is mounted for a living client that has not
    // bound its lease yet; a mount nobody leased, or one whose client died,
    // never holds readiness.
    size_t invalidAnchors = 0;
    for (const auto& id : invalid)
        if (entries_.contains(id)) ++invalidAnchors;
    bool accounted = true;
    for (const auto& [mountPoint, captured] : found) {
        const auto mount = table->find(mountPoint);
        const Entry* bound = mount == table->end() ? nullptr : boundLease(mountPoint, mount->second);
        if ((bound && bound->captured->node == captured->node) || adopted_.contains(keyOf(captured->node))) continue;
        const bool awaited = std::any_of(entries_.begin(), entries_.end(), [&](const auto& item) {
            return !item.second.mountPoint && item.second.captured->node == captured->node &&
                   (!hooks_.processAlive || hooks_.processAlive(item.second.peer.pid));
        });
        if (awaited) accounted = false;
    }
    const bool ready = complete && invalidAnchors == 0 && accounted;

    const std::string line = std::string("complete=") + (complete ? "true" : "false") +
                             " ready=" + (ready ? "true" : "false") + " mounts=" + std::to_string(table->size()) +
                             " leases=" + std::to_string(entries_.size()) +
                             " invalidAnchors=" + std::to_string(invalidAnchors);
    if (line != lastInventoryDiagnostic_) {
        lastInventoryDiagnostic_ = line;
        if (hooks_.log) hooks_.log("Mounted inventory: " + line);
    }
    publishSnapshot();
    report(ready);
}

void StorageGuardMountLeases::reconcileLeases(const StorageGuardMountTable& table) {
    if (!inventoryComplete_) return;
    const uint64_t now = hooks_.nowSeconds();
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (shouldKeep(it->second, table, now)) {
            ++it;
            continue;
        }
        retire(it->first, it->second);
        it = entries_.erase(it);
    }
    publishSnapshot();
}

bool StorageGuardMountLeases::shouldKeep(const Entry& entry, const StorageGuardMountTable& table, uint64_t now) const {
    if (entry.mountPoint) {
        const auto mount = table.find(*entry.mountPoint);
        const bool same = mount == table.end() ? !entry.binding : entry.binding && *entry.binding == mount->second;
        return same || discoveredNode(entry.captured->node);
    }
    const bool abandoned = now >= entry.created && now - entry.created >= kUnboundGraceSeconds && hooks_.processAlive &&
                           !hooks_.processAlive(entry.peer.pid);
    return !abandoned || discoveredNode(entry.captured->node);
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
        if (adopted_.contains(keyOf(captured->node))) flagged.push_back(captured);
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

StorageGuardMountReply StorageGuardMountLeases::update(const StorageGuardMountRequest& request, uint32_t uid,
                                                       int32_t pid, const Uuid& instance) {
    const StorageGuardMountReply refusal{instance, std::nullopt, false};
    if (!instance_ || !(*instance_ == instance) || !(request.instance == instance) || pid <= 0) return refusal;
    pruneRetirements();
    const StorageGuardMountPeer peer{uid, pid};
    auto reply = request.action == StorageGuardMountRequest::Action::reserve ? reserve(request, peer)
                                                                             : activateOrRelease(request, peer);
    reply.instance = instance;
    return reply;
}

StorageGuardMountReply StorageGuardMountLeases::reserve(const StorageGuardMountRequest& request,
                                                        StorageGuardMountPeer peer) {
    const StorageGuardMountReply refusal{};
    const std::string id = request.lease.text();
    if (entries_.contains(id) || retired_.contains(id)) return refusal;
    if (entries_.size() >= kMaximumLeases || !request.path || request.mountPoint || request.expected) return refusal;
    // Only storage files may be protected: the service runs as root and would
    // otherwise lock any file a user names.
    const auto slash = request.path->rfind('/');
    if (!isStorageFileName(slash == std::string::npos ? *request.path : request.path->substr(slash + 1)))
        return refusal;
    const bool readerProtected = request.readOnlySource.value_or(false);
    StorageGuardCaptureError error{};
    auto captured = StorageGuardCapturedStorage::capture(*request.path, readerProtected, error);
    if (!captured) {
        if (hooks_.log && error == StorageGuardCaptureError::unavailable && readerProtected)
            hooks_.log("Cannot protect " + *request.path + ": " + describeUnprotectable(*request.path));
        return refusal;
    }
    const auto canonicalName = captured->path.substr(captured->path.rfind('/') + 1);
    if (!isStorageFileName(canonicalName)) return refusal;
    if (hooks_.requesterCanRead && !hooks_.requesterCanRead(peer, *captured)) return refusal;
    for (const auto& [other, entry] : entries_)
        if (entry.captured->node == captured->node && (entry.readOnlySource || readerProtected)) return refusal;

    entries_[id] = {captured, peer, std::nullopt, std::nullopt, hooks_.nowSeconds(), readerProtected};
    const auto failed = publishSnapshot();
    const bool held = !failed.contains(captured->node) &&
                      (!readerProtected || (hooks_.holdersAbsent && hooks_.holdersAbsent(captured->path))) &&
                      captured->isIntact();
    if (!held) {
        entries_.erase(id);
        publishSnapshot();
        return refusal;
    }
    return {{}, StorageGuardMountLease{request.instance, request.lease, captured->node, readerProtected}, true};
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
    if (!release) {
        if (!request.mountPoint) return refusal;
        const auto mount = table->find(*request.mountPoint);
        if (mount == table->end()) return refusal;
        refreshInventory();
        const auto still = entries_.find(id);
        if (still == entries_.end() || !still->second.captured->isIntact()) return refusal;
        const auto there = discovered_.find(*request.mountPoint);
        if (there == discovered_.end() || !(there->second->node == node)) return refusal;
        still->second.mountPoint = request.mountPoint;
        still->second.binding = mount->second;
        publishSnapshot();
        refreshInventory();
        return accepted;
    }
    if (request.mountPoint) return refusal;
    refreshInventory();
    if (!inventoryComplete_ || discoveredNode(node)) return refusal;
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
