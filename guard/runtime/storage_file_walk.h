#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "guard/runtime/closed_storage_file_systems.h"

namespace tessarine {

struct StorageFileWalkLimits {
    size_t entries = 2000000;  // directory entries read in all
    size_t depth = 64;         // folders below a file system's mount point
};

struct StorageFileWalkResult {
    size_t entries = 0;
    size_t found = 0;
    // False when the limits or a stop cut the walk short.
    bool complete = true;
};

// Reads every folder of each file system from its mount point and hands
// `found` the path of each regular file with a storage name. The walk never
// leaves a file system (a mount point below is not entered, so no other
// server is ever asked, a user's FUSE folder above all), follows no link, and
// runs at idle I/O and the lowest CPU priority: call it on a thread of its own.
StorageFileWalkResult walkForStorageFiles(const std::vector<ClosedStorageFileSystem>& fileSystems,
                                          const std::function<void(const std::string&)>& found, std::stop_token stop,
                                          StorageFileWalkLimits limits = {});

}  // namespace tessarine
