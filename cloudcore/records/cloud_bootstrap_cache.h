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

#include "platform/files/unique_fd.h"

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

// The folder opened as the caller's own, without following its last level,
// for work relative to it (the module's reads and writes of blocks).
class CloudBootstrapCacheFolder {
public:
    // Found or made as cloudBootstrapCacheDirectory does.
    static std::optional<CloudBootstrapCacheFolder> open(bool create,
                                                         const std::optional<std::string>& directoryOverride = {});

    int fd() const noexcept { return fd_.get(); }
    const std::string& path() const noexcept { return path_; }
    // "cache.lock" held exclusively (made 0600 when missing) until the
    // answer is closed; invalid when it cannot be opened or is not granted
    // within `wait`.
    UniqueFd lock(std::chrono::milliseconds wait) const;
    // The names of the block files, as cloudBootstrapCacheItems lists them.
    std::vector<std::string> blockNames() const;
    // pruneCloudBootstrapCache in this folder.
    int prune(std::chrono::system_clock::time_point now, std::chrono::duration<double> maximumAge) const;

private:
    CloudBootstrapCacheFolder(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    UniqueFd fd_;
    std::string path_;
};

}  // namespace tessarine
