#pragma once

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/fskit/fuse_directory_listing.h"
#include "platform/fskit/fuse_file_handles.h"
#include "platform/fskit/fuse_node_table.h"
#include "platform/fskit/fuse_read_path.h"
#include "platform/fskit/volume.h"

namespace tessarine::fskit {

struct AdapterOptions {
    bool readOnly = true;
    // At most this many entries per enumeration call (0: as many as fit).
    unsigned maxEntriesPerEnumeration = 0;
};

// Serves a volume to the kernel through the libfuse low-level API. Requests
// arrive on several workers at once. The adapter answers the namespace and
// attribute requests itself and hands the rest to its parts: the node table
// (FuseNodeTable), the open files (FuseFileHandles), the directory listings
// (FuseDirectoryListing) and the reads (FuseReadPath), each under a lock of
// its own.
class FuseAdapter {
public:
    FuseAdapter(VolumeRef volume, ItemRef root, AdapterOptions options);
    FuseAdapter(const FuseAdapter&) = delete;
    FuseAdapter& operator=(const FuseAdapter&) = delete;

    // The operations to hand to fuse_session_new, with this adapter as userdata.
    static const fuse_lowlevel_ops& operations();

    // Drops what the kernel still held (open files, lookups), then unmounts
    // the volume. The session's destroy calls it; later calls do nothing.
    // Answers the unmount's result.
    Result<void> shutDown();

    // For tests and the host.
    size_t trackedItemCount() const;             // nodes other than the root
    uint64_t lookupCount(ItemIdentifier) const;  // the kernel's count of a node
    unsigned long reclaimCount() const;
    bool hasShutDown() const;

    // Request handlers (called by the libfuse trampolines).
    void init(fuse_conn_info* conn);
    void lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
    void forget(fuse_ino_t ino, uint64_t nlookup);
    void getattr(fuse_req_t req, fuse_ino_t ino);
    void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet);
    void readlink(fuse_req_t req, fuse_ino_t ino);
    void mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
    void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
    void unlink(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory);
    void symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name);
    void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
                unsigned flags);
    void link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName);
    void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi);
    void read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
    void write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info* fi);
    void release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    void fsync(fuse_req_t req, fuse_ino_t ino, int datasync);
    void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
    // Read-only mounts only: entries with their attributes, each a kernel lookup.
    void readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
    void releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    void statfs(fuse_req_t req, fuse_ino_t ino);
    // Extended attributes, read from volumes that offer them; every change
    // is ENOSYS, as is every request to a volume that offers none.
    void getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size);
    void listxattr(fuse_req_t req, fuse_ino_t ino, size_t size);

private:
    using Resolved = FuseNodeTable::Resolved;

    // Registers the item of a creation for the kernel and replies its entry.
    void replyCreated(fuse_req_t req, const Result<ItemAndName>& created);
    void replyEntry(fuse_req_t req, const Resolved& resolved);
    uint64_t maximumFileSize();
    // Answers a size query (size 0) or the bytes, ERANGE when they do not fit.
    static void replyXattrBytes(fuse_req_t req, const std::string& bytes, size_t size);

    const VolumeRef volume_;
    const AdapterOptions options_;
    // The kernel keeps entries and attributes this long; negative entries
    // (read-only mounts only) as long.
    const double timeout_;
    const double negativeTimeout_;

    FuseNodeTable nodes_;
    FuseFileHandles files_;
    FuseDirectoryListing listing_;
    FuseReadPath reads_;

    // Set at init: the kernel sends no opens or releases (see readsWithoutOpens).
    std::atomic<bool> withoutOpens_{false};

    mutable std::mutex mutex_;  // a leaf (see FuseNodeTable)
    bool shutDown_ = false;
    std::optional<Result<void>> unmountResult_;
};

}  // namespace tessarine::fskit
