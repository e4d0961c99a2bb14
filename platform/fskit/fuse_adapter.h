#pragma once

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/serial_queue.h"
#include "platform/fskit/volume.h"

namespace tessarine::fskit {

struct AdapterOptions {
    bool readOnly = true;
    // At most this many entries per enumeration call (0: as many as fit).
    unsigned maxEntriesPerEnumeration = 0;
};

// Serves a volume to the kernel through the libfuse low-level API. Node IDs
// are item identifiers; the root item (identifier 2) is FUSE_ROOT_ID. Each
// node counts the kernel's lookups; when they drop to zero the volume
// reclaims the item. A lookup that meets the reclaim of its node waits for it
// and asks the volume again. Requests arrive on several workers at once:
// the node table, the handles and the read streams are each under a lock.
class FuseAdapter {
public:
    FuseAdapter(VolumeRef volume, ItemRef root, AdapterOptions options);
    ~FuseAdapter();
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

    struct Node;
    struct FileHandle;
    struct DirectoryHandle;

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

private:
    struct Resolved {
        fuse_ino_t nodeid = 0;
        ItemRef item;
        ItemAttributes attributes;
    };

    ItemRef itemFor(fuse_ino_t nodeid) const;
    // Registers an item the volume answered: a kernel lookup or an internal
    // pin. Nothing when its node is being reclaimed (ask the volume again).
    // `since` is the reclaim epoch at which the volume was asked: an item whose
    // reclaim began later is stale.
    std::optional<Resolved> registerItem(const ItemRef& item, const ItemAttributes& attributes, bool kernel,
                                         uint64_t since);
    uint64_t beginAsking();
    void endAsking(uint64_t since);
    void noteReclaimLocked(const ItemRef& item);
    // Looks a name up and registers the answer, asking again after a reclaim.
    // `known`: the item's attributes as a listing gave them (not asked again).
    Result<Resolved> resolve(const ItemRef& directory, const FileName& name, bool kernel,
                             const ItemAttributes* known = nullptr);
    // Registers the item of a creation for the kernel.
    Result<Resolved> registerCreated(const ItemRef& item);
    void release(fuse_ino_t nodeid, uint64_t count, bool kernel);
    void reclaim(fuse_ino_t nodeid, const ItemRef& item);
    void replyEntry(fuse_req_t req, const Resolved& resolved);
    void replyError(fuse_req_t req, const FSError& error);
    fuse_entry_param entryFor(const Resolved& resolved) const;
    Result<FileHandle*> openHandle(fuse_ino_t nodeid, const ItemRef& item, OpenModes modes);
    void closeHandle(FileHandle* handle);
    void forgetDirectory(DirectoryHandle* handle);
    uint64_t maximumFileSize();

    // Large reads of one file are served one at a time, the lowest offset
    // first among those waiting: their replies leave in that order, and each
    // finds the read its predecessor prepared. False when the request was
    // interrupted while it waited.
    struct ReadTurn {
        bool taken = false;
        std::multiset<off_t> waiting;
    };
    bool takeReadTurn(fuse_req_t req, fuse_ino_t ino, off_t off);
    void endReadTurn(fuse_ino_t ino);

    // Read-only mounts: while the kernel takes in one large read of a file
    // read front to back, the next one is read on a thread of its own.
    struct ReadAhead;
    struct ReadStream {
        off_t next = -1;                      // where the last large read ended
        std::shared_ptr<ReadAhead> prepared;  // the read asked for at `next`, if any
    };
    // The prepared read for exactly this request (maybe still on its way);
    // none when the request is not the one prepared, which is then dropped.
    std::shared_ptr<ReadAhead> takeReadAhead(fuse_ino_t ino, off_t off, size_t size);
    // Waits until the prepared read is done; false when the request was interrupted first.
    static bool awaitReadAhead(fuse_req_t req, ReadAhead& ahead);
    // Notes a large read that got all it asked for, and prepares the next one
    // when it continues the file's last.
    void followReadStream(fuse_ino_t ino, const ItemRef& item, off_t off, size_t size, bool continues);
    // Forgets the file's stream (every file's: 0), waiting for a read still on its way.
    void dropReadStreams(fuse_ino_t ino);

    VolumeRef volume_;
    ItemRef root_;
    AdapterOptions options_;
    double entryTimeout_;
    double attributeTimeout_;
    double negativeTimeout_;

    mutable std::mutex mutex_;
    std::condition_variable reclaimed_;
    std::unordered_map<fuse_ino_t, std::unique_ptr<Node>> nodes_;
    std::set<FileHandle*> handles_;
    // Directories the kernel still holds open: a session that ends before
    // their releasedir arrives frees them with the adapter.
    std::set<DirectoryHandle*> directoryHandles_;
    unsigned long reclaims_ = 0;
    // Reclaims finished while volume answers were on their way: an answer
    // that names an item reclaimed after it was asked for is asked again.
    uint64_t epoch_ = 0;
    std::multiset<uint64_t> asking_;
    std::vector<std::pair<std::weak_ptr<Item>, uint64_t>> tombstones_;
    bool shutDown_ = false;
    std::optional<Result<void>> unmountResult_;
    // Sends the replies of large reads, in the order they were served: the
    // kernel copies one in while the worker serves its next request. Emptied
    // before the session goes.
    SerialQueue largeReplies_{"tessarinefs.large-replies"};
    std::mutex streamsMutex_;
    // Files with a large read served or waiting; an entry goes with its last reader.
    std::unordered_map<fuse_ino_t, ReadTurn> turns_;
    std::condition_variable turnEnded_;
    std::unordered_map<fuse_ino_t, ReadStream> streams_;
    SerialQueue readAheads_{"tessarinefs.read-ahead"};
};

}  // namespace tessarine::fskit
