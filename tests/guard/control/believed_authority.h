#pragma once

// Whom a control server of a test or benchmark believes where the live
// rules cannot hold: outside a login session no process has an audit
// session, root is never approved, and no administrator answers polkit.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "guard/control/authorization_rights.h"
#include "guard/control/control_server.h"
#include "platform/ipc/process_token.h"

namespace tessarine::guard_testing {

// The live form rule without its refusal of root, and nobody asked.
inline bool approvedForAnyUser(std::span<const uint8_t> form, const std::string& right,
                               const StorageGuardAuthorizationPeer& peer, uint64_t now) {
    return formNamesPeer(form, right, peer, now);
}

// The live token rule without its audit session: the token names the
// connection's process as it runs now.
inline bool namesTheConnectedProcess(const StorageGuardOperationPeer& peer, std::span<const uint8_t> bytes,
                                     const std::vector<ExecutableIdentity>&) {
    const auto token = ProcessToken::fromBytes(bytes);
    return token && peer.startTicks && token->pid == peer.pid && token->euid == peer.uid &&
           token->startTicks == *peer.startTicks && peer.isCurrentProcess();
}

}  // namespace tessarine::guard_testing
