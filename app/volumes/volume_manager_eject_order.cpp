#include "app/volumes/volume_manager_eject_order.h"

#include <algorithm>

namespace tessarine {

std::vector<Uuid> orderForEject(const std::vector<Uuid>& ids,
                                const std::map<Uuid, std::set<Uuid, UuidLess>, UuidLess>& dependents) {
    std::vector<Uuid> pending;
    std::set<Uuid, UuidLess> remaining;
    for (const Uuid& id : ids) {
        if (remaining.insert(id).second) pending.push_back(id);
    }

    std::vector<Uuid> order;
    order.reserve(pending.size());
    while (!pending.empty()) {
        auto ready = std::find_if(pending.begin(), pending.end(), [&](const Uuid& id) {
            auto entry = dependents.find(id);
            if (entry == dependents.end()) return true;
            return std::none_of(entry->second.begin(), entry->second.end(),
                                [&](const Uuid& dependent) { return remaining.contains(dependent); });
        });
        if (ready == pending.end()) {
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
