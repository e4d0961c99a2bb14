#pragma once

// What the service learns of a file a client claims as its new storage,
// without waiting on a file system that a user serves: the descriptor's mount
// is read from /proc, and a user's FUSE mount is refused before any call
// could reach its server.

#include <sys/stat.h>

#include <optional>
#include <string>

#include "guard/protocol/status_records.h"

namespace tessarine {

// The mount of an open descriptor, by its ID, from /proc/self/fdinfo.
std::optional<int> claimedFileMountID(int fd);

// Whether the mount with this ID is one the service may examine: any kernel
// file system, or a FUSE block file system (only root mounts those); not a
// "fuse" or "fuse.*" mount, which any user may serve.
bool claimedFileMountTrusted(int mountID);

// The entry at an absolute path on the mount `mountID` and the folder that
// holds it, looked up without following any symbolic link: the deepest mount
// point above the path must be that mount's. None when the path is not well
// formed or either is not there.
struct ClaimedPathEntry {
    struct stat file;
    struct stat parent;
};
std::optional<ClaimedPathEntry> claimedPathStatus(const std::string& path, int mountID);

// The four identity fields of a status.
StorageGuardNodeID claimedNodeOf(const struct stat& status, int fd = -1);

}  // namespace tessarine
