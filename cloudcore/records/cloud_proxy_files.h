#pragma once

// The cloud proxy files: one small sparse file per cloud mount, named by its
// mount ID, in the private folder
// "${XDG_CACHE_HOME:-$HOME/.cache}/com.ombrix.tessarinemount/CloudDiskProxies".
// All blocking.

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/values/uuid.h"

namespace tessarine {

inline constexpr off_t kCloudProxyFileBytes = 8 * 1024 * 1024;

// The proxy folder, created 0700 when missing; throws PlatformError (EPERM
// for a level that is a link, another user's, or open to group or others).
std::string cloudProxyDirectory();

// Creates the proxy of `mountID` anew (an older one is replaced): the first
// block written, the file extended to 8 MiB without writing. Answers its
// path; throws the error of the step that failed and leaves no partial file.
std::string createCloudProxyFile(const Uuid& mountID);

// The mount ID in the first block of the file; none when it cannot be read
// or holds no proxy.
std::optional<Uuid> readCloudProxyFileMountID(const std::string& path);

// Deletes the file when its extension is exactly "tvmproxy" and it lies in
// the proxy folder itself; anything else, and every failure, is ignored.
void removeCloudProxyFile(const std::optional<std::string>& path);

// Deletes every proxy file of the folder (hidden ones aside) whose path,
// lexically normalised, is not one of `inUse` normalised, and answers the
// mount IDs read from them (an unreadable one is deleted all the same).
std::vector<Uuid> removeStaleCloudProxyFiles(const std::set<std::string>& inUse);

}  // namespace tessarine
