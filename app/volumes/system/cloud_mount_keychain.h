#pragma once

// The cloud mount records the live System removes directly, one keychain call
// per backend lock, and its form of the failure reader. The account of each
// is the mount ID in upper-case UUID text.

#include <memory>
#include <string_view>

#include "app/volumes/volume_types.h"

namespace tessarine {

// Never fail.
void removeCloudMountDescriptor(const Uuid& mountID);
void removeCloudMountFailure(const Uuid& mountID);
void removeMountToken(std::string_view account);

// loadCloudMountFailureRecord's answer, shared.
std::shared_ptr<const CloudMountFailureRecord> loadCloudMountFailure(const Uuid& mountID);

}  // namespace tessarine
