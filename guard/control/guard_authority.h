#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/ipc/peer_process.h"

namespace tessarine {

struct StorageGuardAuthorizationPeer;
struct StorageGuardOperationPeer;

// Whom the service believes: an administrator's approval, and a client's
// token naming the very process on a connection. The live rules insist on a
// peer that is not root, on polkit's administrator and on an audit session;
// tests give their own where those cannot hold.
struct StorageGuardAuthority {
    // Whether `form` asks `right` for the peer at `now` (CLOCK_MONOTONIC ns).
    std::function<bool(std::span<const uint8_t> form, const std::string& right,
                       const StorageGuardAuthorizationPeer& peer, uint64_t now)>
        authorizes;
    // Whether a client's own ProcessToken bytes name the connection's process,
    // which still runs one of `clientBinaries`.
    std::function<bool(const StorageGuardOperationPeer& peer, std::span<const uint8_t> token,
                       const std::vector<ExecutableIdentity>& clientBinaries)>
        peerMatches;
    // Then, when set, whether an administrator approves `right` for the
    // peer, which may take a person's answer: reported once, from any
    // thread. Unset, the form decides alone.
    std::function<void(const std::string& right, const StorageGuardAuthorizationPeer& peer,
                       std::function<void(bool)> done)>
        approves;

    static StorageGuardAuthority live();
};

}  // namespace tessarine
