#pragma once

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include "platform/fskit/fs_types.h"

namespace tessarine::fskit {

// The largest read or write one request carries, and the block size stat shows.
inline constexpr unsigned kMaxTransfer = 1048576;

// The node ID the kernel knows an item by: the root item is FUSE_ROOT_ID.
inline fuse_ino_t nodeidForIdentifier(ItemIdentifier id) { return id == kRootDirectoryIdentifier ? FUSE_ROOT_ID : id; }

mode_t typeBits(ItemType type);
struct stat statFor(const ItemAttributes& attributes);
// A lookup's answer; the kernel keeps the entry and its attributes for `timeout` seconds.
fuse_entry_param entryFor(fuse_ino_t nodeid, const ItemAttributes& attributes, double timeout);

}  // namespace tessarine::fskit
