/*
 * Orders keys so that each comes after its dependents, by repeatedly taking the first pending key
 * that none of the remaining ones holds back.
 */
#include "app/volumes/volume_manager_eject_order.h"

#include <algorithm>

namespace tessarine {

std::vector<MountedVolumeKey> orderForEject(const std::vector<MountedVolumeKey>& keys,
                                            const std::map<MountedVolumeKey, std::set<MountedVolumeKey>>& dependents) {
    std::vector<MountedVolumeKey> pending;
    std::set<MountedVolumeKey> remaining;
    for (const MountedVolumeKey& key : keys) {
        // Duplicates are dropped here; the first position counts.
        if (remaining.insert(key).second) pending.push_back(key);
    }

    std::vector<MountedVolumeKey> order;
    order.reserve(pending.size());
    while (!pending.empty()) {
        auto ready = std::find_if(pending.begin(), pending.end(), [&](const MountedVolumeKey& key) {
            auto entry = dependents.find(key);
            if (entry == dependents.end()) return true;
            // Dependents outside the given keys never block, as they are not in remaining.
            return std::none_of(entry->second.begin(), entry->second.end(),
                                [&](const MountedVolumeKey& dependent) { return remaining.contains(dependent); });
        });
        if (ready == pending.end()) {
            // Reached only when the dependents form a cycle, as with A and B naming each other;
            // the rest then keeps its input order.
            order.insert(order.end(), pending.begin(), pending.end());
            break;
        }
        remaining.erase(*ready);
        order.push_back(*ready);
        pending.erase(ready);
    }
    return order;
}

}  // namespace tessarine
