#include "guard/runtime/closed_storages.h"

#include <algorithm>

namespace tessarine {

StorageGuardClosedStorages::Admission StorageGuardClosedStorages::admit(const std::string& path) {
    if (!isStorageFileName(lastPathComponent(path))) return Admission::notStorage;
    StorageGuardCaptureError error{};
    const auto captured = StorageGuardCapturedStorage::capture(path, false, error);
    if (!captured) return error == StorageGuardCaptureError::unavailable ? Admission::gone : Admission::unprotectable;
    // A link on the way resolves elsewhere: what the name says is not what it is.
    if (captured->path != path) return Admission::notStorage;
    return take(captured, true);
}

StorageGuardClosedStorages::Admission StorageGuardClosedStorages::adopt(
    const std::shared_ptr<const StorageGuardCapturedStorage>& captured) {
    if (!isStorageFileName(lastPathComponent(captured->path))) return Admission::notStorage;
    return take(captured, false);
}

StorageGuardClosedStorages::Admission StorageGuardClosedStorages::take(
    const std::shared_ptr<const StorageGuardCapturedStorage>& captured, bool checkHolders) {
    const std::pair<uint64_t, uint64_t> key{captured->node.device, captured->node.inode};
    if (held_.contains(key)) return Admission::kept;
    if (captured->means != StorageProtectionMeans::immutableFlag || captured->readOnlyFileSystem ||
        (checks_.covered && !checks_.covered(*captured)))
        return Admission::unprotectable;
    const auto standing = captured->standing();
    if (!standing) return Admission::gone;
    if (standing->links != 1) return Admission::linked;
    const auto owned = std::count_if(held_.begin(), held_.end(),
                                     [&](const auto& held) { return held.second.owner == standing->owner; });
    if (held_.size() >= kMaximumStorages || size_t(owned) >= kMaximumPerOwner) return Admission::full;
    if (checkHolders && checks_.unheld && !checks_.unheld(*captured)) return Admission::inUse;
    held_.emplace(key, Held{captured, standing->owner});
    return Admission::taken;
}

std::vector<std::string> StorageGuardClosedStorages::dropLeft() {
    std::vector<std::string> left;
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->second.captured->isIntact()) {
            ++it;
            continue;
        }
        left.push_back(it->second.captured->path);
        it = held_.erase(it);
    }
    return left;
}

std::vector<std::shared_ptr<const StorageGuardCapturedStorage>> StorageGuardClosedStorages::captures() const {
    std::vector<std::shared_ptr<const StorageGuardCapturedStorage>> all;
    all.reserve(held_.size());
    for (const auto& [key, held] : held_) all.push_back(held.captured);
    return all;
}

const char* describe(StorageGuardClosedStorages::Admission admission) noexcept {
    using Admission = StorageGuardClosedStorages::Admission;
    switch (admission) {
        case Admission::taken:
            return "protected";
        case Admission::kept:
            return "already protected";
        case Admission::notStorage:
            return "not a storage file at its own path";
        case Admission::linked:
            return "the file has more than one link";
        case Admission::inUse:
            return "a process has the file open";
        case Admission::unprotectable:
            return "its file system keeps no immutable flag here";
        case Admission::full:
            return "too many closed storages are protected already";
        case Admission::gone:
            return "the file is not there";
    }
    return "unknown";
}

}  // namespace tessarine
