#pragma once

#include <cstdint>
#include <set>

namespace tessarine {

// What the mounted inventory tells the control plane after each refresh:
// whether the picture is complete, and which users still have a storage
// mounted that their lease has not bound yet. Readiness is answered per user,
// so one user's unfinished or broken mount never holds another user's.
struct StorageGuardIndexState {
    bool complete = false;
    std::set<uint32_t> awaitingUsers;

    bool readyFor(uint32_t uid) const { return complete && !awaitingUsers.contains(uid); }
    friend bool operator==(const StorageGuardIndexState&, const StorageGuardIndexState&) = default;
};

}  // namespace tessarine
