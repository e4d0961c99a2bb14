#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "engine/fsdrivers/ntfs/ntfs_headers.h"

// Creates an inode of `type` (S_IFREG or S_IFDIR) at a normalised path under
// an existing parent. Returns the new inode (the caller closes it) or none.
ntfs_inode* ntfs_create_inode(ntfs_volume* vol, const std::string& path, mode_t type);

// Creates an empty regular file with an unnamed data stream: 0 for a new
// file, 2 when its record is not marked in use, -1 on failure.
int32_t _createFile(ntfs_volume* vol, const std::string& path);
