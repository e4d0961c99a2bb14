/*
 * Assembles the live set of authority rules from a form check, a peer token match and an approval
 * step.
 */
#include "guard/control/guard_authority.h"

#include "guard/control/authorization_rights.h"
#include "guard/control/control_server.h"
#include "guard/control/polkit_approvals.h"

namespace tessarine {

StorageGuardAuthority StorageGuardAuthority::live() {
    return {checkAuthorization,
            [](const StorageGuardOperationPeer& peer, std::span<const uint8_t> token,
               const std::vector<ExecutableIdentity>& clientBinaries) { return peer.matches(token, clientBinaries); },
            [approvals = std::make_shared<PolkitApprovals>()](
                const std::string& right, const StorageGuardAuthorizationPeer& peer, std::function<void(bool)> done) {
                // The captured shared_ptr keeps one approvals object alive for as long as a copy
                // of this callable exists.
                approvals->approve(right, peer, std::move(done));
            }};
}

}  // namespace tessarine
