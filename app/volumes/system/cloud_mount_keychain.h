#pragma once

// The cloud mount records the live System writes, reads and removes
// directly, one keychain call per backend lock. The account of each is the
// mount ID in upper-case UUID text.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/volumes/volume_types.h"

namespace tessarine {

// The record of a failed cloud mount that the file-system module writes; the
// code keeps its raw text ("invalidPassword", "provider", ...).
struct CloudMountFailureRecord {
    int64_t version = 1;
    Uuid mountID;
    std::string code;
    std::string message;
    double createdAt = 0;  // seconds since 2001-01-01 00:00:00 UTC
};

// The descriptor's JSON: version, mountID, locator {provider, accountID,
// fileID, displayName, size}, createdAt. Keys sorted.
nlohmann::json cloudMountDescriptorJSON(const CloudMountDescriptor& descriptor);

// Throws KeychainError.
void storeCloudMountDescriptor(const CloudMountDescriptor& descriptor);
// Never fail.
void removeCloudMountDescriptor(const Uuid& mountID);
void removeCloudMountFailure(const Uuid& mountID);
void removeMountToken(std::string_view account);

// The mount's failure record when it is version 1 and names that mount;
// none for anything else (absent, undecodable, another version or mount).
std::shared_ptr<const CloudMountFailureRecord> loadCloudMountFailure(const Uuid& mountID);
std::shared_ptr<const CloudMountFailureRecord> decodeCloudMountFailure(std::string_view json, const Uuid& mountID);

}  // namespace tessarine
