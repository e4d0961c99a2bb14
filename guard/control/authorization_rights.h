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

// Never throws; false for anything but a fresh form of a root peer for `right`.
bool checkAuthorization(std::span<const uint8_t> form, const std::string& right,
                        const StorageGuardAuthorizationPeer& peer, uint64_t now);

}  // namespace tessarine
