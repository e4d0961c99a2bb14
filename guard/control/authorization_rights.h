#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "guard/protocol/authorization_form.h"

namespace tessarine {

// The process on the other end of a connection, as the kernel reports it.
struct StorageGuardAuthorizationPeer {
    uint32_t uid = UINT32_MAX;
    int32_t pid = 0;
    uint64_t startTicks = 0;
};

// Defines a right in "<state directory>/rights.json" with the fixed rule, or
// checks an existing definition: a differing rule fails and is never
// overwritten. Throws StorageGuardControlError.
void defineAuthorizationRight(const std::string& stateDirectory, const std::string& right);

// Whether `form` was made for `right` by the peer's very process (pid and
// start) less than a form's lifetime before `now`. Never throws.
bool formNamesPeer(std::span<const uint8_t> form, const std::string& right, const StorageGuardAuthorizationPeer& peer,
                   uint64_t now);

// The form's half of an administrator's approval: a peer's fresh form for
// `right`, checked off the main thread. Root is never approved by itself:
// polkit would grant it anything, so a root peer is refused here. The
// administrator's own answer is polkit's (PolkitApprovals). Never throws.
bool checkAuthorization(std::span<const uint8_t> form, const std::string& right,
                        const StorageGuardAuthorizationPeer& peer, uint64_t now);

}  // namespace tessarine
