#include "guard/control/guard_authority.h"

#include "guard/control/authorization_rights.h"
#include "guard/control/control_server.h"

namespace tessarine {

StorageGuardAuthority StorageGuardAuthority::live() {
    return {checkAuthorization,
            [](const StorageGuardOperationPeer& peer, std::span<const uint8_t> token,
               const std::vector<ExecutableIdentity>& clientBinaries) { return peer.matches(token, clientBinaries); }};
}

}  // namespace tessarine
