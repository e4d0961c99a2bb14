/*
 * Builds and bounds the set of captured storage files, keyed by device and inode. A batch of paths
 * runs in three passes: each path is captured and checked, the survivors go to the held check
 * together, and those not held enter the set one by one. A mounted storage's capture enters
 * through the same check and bounds but skips the held check. Dropping entries whose file left its
 * path frees room under both bounds. Nothing here locks, so calls must not overlap.
 */
#include "guard/runtime/closed_storages.h"

#include <algorithm>

namespace tessarine {

std::vector<StorageGuardClosedStorages::Admission> StorageGuardClosedStorages::admit(
    const std::vector<std::string>& paths) {
    std::vector<Admission> answers(paths.size(), Admission::taken);
    struct Candidate {
        size_t index;
        std::shared_ptr<const StorageGuardCapturedStorage> captured;
        uint32_t owner;
    };
    std::vector<Candidate> candidates;
    for (size_t index = 0; index < paths.size(); ++index) {
        const std::string& path = paths[index];
        if (!isStorageFileName(lastPathComponent(path))) {
            answers[index] = Admission::notStorage;
            continue;
        }
        StorageGuardCaptureError error{};
        auto captured = StorageGuardCapturedStorage::capture(path, false, error);
        if (!captured) {
            // Only `unavailable` counts as gone; every other capture error means the file cannot
            // be protected.
            answers[index] =
                error == StorageGuardCaptureError::unavailable ? Admission::gone : Admission::unprotectable;
            continue;
        }
        // A link on the way resolves elsewhere: what the name says is not what it is.
        if (captured->path != path) {
            answers[index] = Admission::notStorage;
            continue;
        }
        uint32_t owner = 0;
        // A `taken` here is provisional: the last loop overwrites it with the result of the held
        // check and the bounds.
        answers[index] = check(*captured, owner);
        if (answers[index] == Admission::taken) candidates.push_back({index, std::move(captured), owner});
    }
    // Without a held check every candidate counts as free.
    std::vector<bool> held(candidates.size(), false);
    if (checks_.held && !candidates.empty()) {
        std::vector<const StorageGuardCapturedStorage*> files;
        for (const auto& candidate : candidates) files.push_back(candidate.captured.get());
        held = checks_.held(files);
        // An answer shorter than the list counts as held: one answer for three candidates leaves
        // the second and third inUse.
        held.resize(candidates.size(), true);
    }
    for (size_t at = 0; at < candidates.size(); ++at)
        answers[candidates[at].index] =
            held[at] ? Admission::inUse : take(candidates[at].captured, candidates[at].owner);
    return answers;
}

StorageGuardClosedStorages::Admission StorageGuardClosedStorages::adopt(
    const std::shared_ptr<const StorageGuardCapturedStorage>& captured) {
    if (!isStorageFileName(lastPathComponent(captured->path))) return Admission::notStorage;
    uint32_t owner = 0;
    const Admission checked = check(*captured, owner);
    return checked == Admission::taken ? take(captured, owner) : checked;
}

StorageGuardClosedStorages::Admission StorageGuardClosedStorages::check(const StorageGuardCapturedStorage& captured,
                                                                        uint32_t& owner) const {
    // Comes first, so a file already in the set answers kept whatever its links or file system say
    // now.
    if (held_.contains({captured.node.device, captured.node.inode})) return Admission::kept;
    if (captured.means != StorageProtectionMeans::immutableFlag || captured.readOnlyFileSystem ||
        (checks_.covered && !checks_.covered(captured)))
        return Admission::unprotectable;
    const auto standing = captured.standing();
    if (!standing) return Admission::gone;
    if (standing->links != 1) return Admission::linked;
    owner = standing->owner;
    return Admission::taken;
}

// The bounds are counted as each is taken: a batch never goes beyond them.
StorageGuardClosedStorages::Admission StorageGuardClosedStorages::take(
    const std::shared_ptr<const StorageGuardCapturedStorage>& captured, uint32_t owner) {
    const std::pair<uint64_t, uint64_t> key{captured->node.device, captured->node.inode};
    // Looked up again because a batch checks every path before it takes one: the same path given
    // twice passes check twice, then answers taken and kept.
    if (held_.contains(key)) return Admission::kept;
    const auto owned =
        std::count_if(held_.begin(), held_.end(), [&](const auto& held) { return held.second.owner == owner; });
    // With 255 files of one owner held and room in the total, a batch of three more answers taken,
    // full, full.
    if (held_.size() >= kMaximumStorages || size_t(owned) >= kMaximumPerOwner) return Admission::full;
    held_.emplace(key, Held{captured, owner});
    return Admission::taken;
}

std::vector<std::shared_ptr<const StorageGuardCapturedStorage>> StorageGuardClosedStorages::dropLeft() {
    std::vector<std::shared_ptr<const StorageGuardCapturedStorage>> left;
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->second.captured->isIntact()) {
            ++it;
            continue;
        }
        // Copied before the erase, so the caller still has a live capture of what left the set.
        left.push_back(it->second.captured);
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

}  // namespace tessarine
