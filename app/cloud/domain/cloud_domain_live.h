#pragma once

// What the live cloud domain reads and drops of this system: its volumes
// among the mount table's entries, the volumes' item attribute and the page
// cache.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "app/runtime/tool_output.h"
#include "app/volumes/system/kernel_mounts.h"

namespace tessarine {

inline constexpr const char* kCloudItemIdentifierAttribute = "user.tessarine.item-identifier";

// The namespace volumes among the table's entries: module mounts of `owner`
// whose source is a namespace URL and whose point lies below `domainFolder`.
std::vector<LegacyCloudNamespaceMount> cloudNamespaceMountsOf(const std::vector<KernelMountTable::Entry>& entries,
                                                              const std::string& domainFolder, uid_t owner);

// The attribute of the path itself; none when it carries none (or one past
// the attribute limit) and when nothing is there. Throws PlatformError for
// other failures.
std::optional<std::string> cloudItemIdentifierAttribute(const std::string& path);

// Drops the file's cached pages: a cloud volume keeps no copy of its own.
// Throws PlatformError.
void evictCachedContents(const std::string& path);

}  // namespace tessarine
