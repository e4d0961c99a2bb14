#include "guard/runtime/mount_leases.h"

#include <algorithm>

namespace tessarine {

StorageGuardMountLeases::StorageGuardMountLeases(std::shared_ptr<StorageGuardMountedMemory> memory, Hooks hooks)
    : memory_(std::move(memory)), hooks_(std::move(hooks)) {}

StorageGuardNodeSet StorageGuardMountLeases::publishSnapshot() {
    auto snapshot = std::make_shared<StorageGuardMountedSnapshot>();
    std::vector<std::shared_ptr<const StorageGuardCapturedStorage>> captures;
    for (const auto& [id, entry] : entries_) {
        snapshot->files.insert(entry.captured->node);
        for (const auto& ancestor : entry.captured->ancestors) snapshot->directories.insert(ancestor);
        if (entry.readOnlySource) snapshot->readerFiles.insert(entry.captured->node);
        captures.push_back(entry.captured);
    }
    memory_->publish(std::move(snapshot));
    return hooks_.protect ? hooks_.protect(captures) : StorageGuardNodeSet{};
}

bool StorageGuardMountLeases::allBound() const {
    return std::all_of(entries_.begin(), entries_.end(), [](const auto& item) { return item.second.mountPoint; });
}

void StorageGuardMountLeases::reconcile(const std::vector<StorageGuardMountedStorage>& mounted,
                                        const std::function<bool(int32_t pid)>& processAlive) {
    const uint64_t now = hooks_.nowSeconds();
    bool changed = false;
    for (auto it = entries_.begin(); it != entries_.end();) {
        const Entry& entry = it->second;
        bool gone = false;
        if (entry.mountPoint) {
            gone = std::none_of(mounted.begin(), mounted.end(), [&](const StorageGuardMountedStorage& m) {
                return m.mountPoint == *entry.mountPoint && m.node == entry.captured->node;
            });
        } else {
            gone = now - entry.created > kUnboundGraceSeconds && !processAlive(entry.peer.pid);
        }
        if (!gone) {
            ++it;
            continue;
        }
        retire(it->first, entry);
        it = entries_.erase(it);
        changed = true;
    }
    if (changed) publishSnapshot();
}

void StorageGuardMountLeases::pruneRetirements() {
    const uint64_t now = hooks_.nowSeconds();
    std::erase_if(retired_, [&](const auto& item) { return now - item.second.retired >= kRetirementSeconds; });
}

void StorageGuardMountLeases::retire(const std::string& id, const Entry& entry) {
    if (retired_.size() >= kMaximumRetirements) {
        auto oldest = std::min_element(retired_.begin(), retired_.end(), [](const auto& a, const auto& b) {
            return a.second.retired < b.second.retired;
        });
        retired_.erase(oldest);
    }
    retired_[id] = {entry.peer, entry.captured->node, hooks_.nowSeconds()};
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
    if (!captured) return refusal;
    const auto canonicalName = captured->path.substr(captured->path.rfind('/') + 1);
    if (!isStorageFileName(canonicalName)) return refusal;
    if (hooks_.requesterCanRead && !hooks_.requesterCanRead(peer, *captured)) return refusal;
    for (const auto& [other, entry] : entries_)
        if (entry.captured->node == captured->node && (entry.readOnlySource || readerProtected)) return refusal;

    entries_[id] = {captured, peer, std::nullopt, hooks_.nowSeconds(), readerProtected};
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
    Entry& entry = found->second;
    if (request.path || entry.peer.uid != peer.uid || entry.peer.pid != peer.pid || !request.expected ||
        !(*request.expected == entry.captured->node))
        return refusal;
    const auto mounted = hooks_.mounts ? hooks_.mounts() : std::nullopt;
    if (!release) {
        if (!request.mountPoint || !mounted || !entry.captured->isIntact()) return refusal;
        const bool there = std::any_of(mounted->begin(), mounted->end(), [&](const StorageGuardMountedStorage& m) {
            return m.mountPoint == *request.mountPoint && m.node == entry.captured->node;
        });
        if (!there) return refusal;
        entry.mountPoint = request.mountPoint;
        publishSnapshot();
        return accepted;
    }
    if (request.mountPoint || !mounted) return refusal;
    const bool stillMounted = std::any_of(mounted->begin(), mounted->end(), [&](const StorageGuardMountedStorage& m) {
        return m.node == entry.captured->node;
    });
    if (stillMounted) return refusal;
    const Entry gone = entry;
    entries_.erase(found);
    retire(id, gone);
    publishSnapshot();
    return accepted;
}

}  // namespace tessarine
