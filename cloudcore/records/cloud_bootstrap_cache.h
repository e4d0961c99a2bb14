#pragma once

// Maintenance of the cloud bootstrap block cache that the file-system module
// fills: expiry of old blocks and the clean-out at quit, under the folder's
// "cache.lock" (an exclusive flock, which the module takes around its own
// use). The default folder is
// "${XDG_CACHE_HOME:-$HOME/.cache}/com.ombrix.tessarinemount/CloudBootstrapCache-v1";
// `directoryOverride` replaces the whole path. Nothing here throws, and
// nothing outside the folder is ever deleted. All blocking.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tessarine {

inline constexpr std::chrono::milliseconds kCloudBootstrapLockWait{10000};

// The folder; none when it is absent (create false) or cannot be made or
// opened as the caller's own without following a link. With create, missing
// levels are made 0700, the folder is set to 0700 again and marked as no
// backup's (a CACHEDIR.TAG; a failure there is ignored).
std::optional<std::string> cloudBootstrapCacheDirectory(bool create,
                                                        const std::optional<std::string>& directoryOverride = {});

// The paths of the folder's block files: visible names whose extension is
// exactly "block", in listing order.
std::vector<std::string> cloudBootstrapCacheItems(const std::string& folder);

// Removes every block file whose modification time is more than `maximumAge`
// before `now`, or cannot be read; answers how many removals were attempted.
int pruneCloudBootstrapCache(const std::string& folder, std::chrono::system_clock::time_point now,
                             std::chrono::duration<double> maximumAge);

// The same under the lock; 0 without a folder (none is made), or when the
// lock cannot be opened or taken within `lockWait`.
int pruneCloudBootstrapCacheLocked(std::chrono::system_clock::time_point now,
                                   const std::optional<std::string>& directoryOverride,
                                   std::chrono::duration<double> maximumAge,
                                   std::chrono::milliseconds lockWait = kCloudBootstrapLockWait);

// Under the lock: removes every block file and every item whose name begins
// with "temporary-" (a folder with its contents); answers the number of block
// files found, or 0 as above. "cache.lock" stays.
int clearCloudBootstrapCache(const std::optional<std::string>& directoryOverride,
                             std::chrono::milliseconds lockWait = kCloudBootstrapLockWait);

}  // namespace tessarine
