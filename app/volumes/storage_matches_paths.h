#pragma once

#include <string>
#include <vector>

#include "engine/interface/sources/storage_source_access.h"

namespace tessarine {

// Whether the storage is the file at one of `paths`: by normalized path, or
// for ".tvc" paths by device, inode and birth time. A path that cannot be
// read does not match. Blocks: EDEADLK on the main thread.
bool storageMatchesPaths(const StorageSourceAccess& source, const std::vector<std::string>& paths);

}  // namespace tessarine
