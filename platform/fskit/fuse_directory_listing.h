#pragma once

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

#include <mutex>
#include <set>

#include "platform/fskit/fuse_node_table.h"
#include "platform/fskit/volume.h"

namespace tessarine::fskit {

// Lists open directories to the kernel: readdir gives names, readdirplus
// (read-only mounts only) names with their attributes, each a kernel lookup.
// Both add "." and ".." at offsets 1 and 2 where the volume does not list
// them; the volume's cookie c is offset c + 2 then.
class FuseDirectoryListing {
public:
    // `maxEntries`: at most this many entries per enumeration call (0: as many as fit).
    FuseDirectoryListing(VolumeRef volume, FuseNodeTable& nodes, unsigned maxEntries, double entryTimeout);
    ~FuseDirectoryListing();
    FuseDirectoryListing(const FuseDirectoryListing&) = delete;
    FuseDirectoryListing& operator=(const FuseDirectoryListing&) = delete;

    void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
    void readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
    void releasedir(fuse_file_info* fi);

private:
    struct Handle;
    void forget(Handle* handle);

    const VolumeRef volume_;
    FuseNodeTable& nodes_;
    const unsigned maxEntries_;
    const double entryTimeout_;

    // Lock order: a leaf (see FuseNodeTable).
    std::mutex mutex_;
    // Directories the kernel still holds open: a session that ends before
    // their releasedir arrives frees them with the adapter.
    std::set<Handle*> handles_;
};

}  // namespace tessarine::fskit
