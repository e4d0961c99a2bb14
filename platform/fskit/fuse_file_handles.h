#pragma once

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/fskit/fuse_node_table.h"
#include "platform/fskit/volume.h"

namespace tessarine::fskit {

// The files the kernel holds open, and the kernel data cache each open gets:
// a volume with a data cache handler grants a coherency per open; otherwise a
// read-only mount lets the kernel keep file data unless the item inhibits it.
// Each handle holds its node.
class FuseFileHandles {
public:
    FuseFileHandles(VolumeRef volume, FuseNodeTable& nodes, bool readOnly);
    ~FuseFileHandles();
    FuseFileHandles(const FuseFileHandles&) = delete;
    FuseFileHandles& operator=(const FuseFileHandles&) = delete;

    void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    // Opens a created item, which the node table holds for the kernel, and
    // replies to the creation; the kernel's hold goes when that fails.
    void openCreated(fuse_req_t req, const FuseNodeTable::Resolved& created, fuse_file_info* fi, double entryTimeout);
    void release(fuse_file_info* fi);
    // The item the file was opened on.
    static ItemRef itemOf(const fuse_file_info* fi);
    // The kernel sends no release for what it held open at unmount.
    void closeAll();

private:
    struct Handle {
        fuse_ino_t nodeid;
        ItemRef item;
        OpenModes modes;
    };
    // A node's open handles by mode: the modes that stay open when one closes.
    struct OpenCount {
        unsigned readers = 0;
        unsigned writers = 0;
        OpenModes modes() const { return (readers ? kOpenModeRead : 0u) | (writers ? kOpenModeWrite : 0u); }
    };

    Result<Handle*> add(fuse_ino_t nodeid, const ItemRef& item, OpenModes modes);
    void close(Handle* handle);
    // Whether the node is open, for reading only.
    bool openForReadingOnly(fuse_ino_t nodeid);

    const VolumeRef volume_;
    FuseNodeTable& nodes_;
    const bool readOnly_;

    // Lock order: a leaf (see FuseNodeTable).
    std::mutex mutex_;
    std::set<Handle*> handles_;
    std::unordered_map<fuse_ino_t, OpenCount> opened_;
};

}  // namespace tessarine::fskit
