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
// root approver and on an audit session; tests that act as an unprivileged
// client outside any login session give their own.
struct StorageGuardAuthority {
    // Whether `form` approves `right` for the peer at `now` (CLOCK_MONOTONIC ns).
    std::function<bool(std::span<const uint8_t> form, const std::string& right,
                       const StorageGuardAuthorizationPeer& peer, uint64_t now)>
        authorizes;
    // Whether a client's own ProcessToken bytes name the connection's process,
    // which still runs one of `clientBinaries`.
    std::function<bool(const StorageGuardOperationPeer& peer, std::span<const uint8_t> token,
                       const std::vector<ExecutableIdentity>& clientBinaries)>
        peerMatches;

    static StorageGuardAuthority live();
};

}  // namespace tessarine
