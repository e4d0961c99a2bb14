#pragma once

// The cloud domain over this system: the mount table, the volumes' extended
// attribute, the page cache, the keychain's descriptors, the file-system host
// and the file manager.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/cloud/domain/cloud_domain.h"
#include "app/volumes/system/kernel_mounts.h"

namespace tessarine {

class Workspace;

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

// The live platform: installed in the full edition, under the live mount root.
CloudDomainPlatform liveCloudDomainPlatform(std::shared_ptr<Workspace> workspace);

}  // namespace tessarine
