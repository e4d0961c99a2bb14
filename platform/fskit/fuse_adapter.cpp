#include "platform/fskit/fuse_adapter.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <vector>

#include "platform/fskit/fs_log.h"
#include "platform/fskit/interrupt_watch.h"

namespace tessarine::fskit {

struct FuseAdapter::Node {
    ItemRef item;
    ItemType type = ItemType::unknown;
    uint64_t kernelLookups = 0;
    uint64_t pins = 0;
    unsigned readers = 0;  // open handles with the read mode
    unsigned writers = 0;  // open handles with the write mode
    unsigned openHandles = 0;
    bool reclaiming = false;

    OpenModes keptModes() const { return (readers ? kOpenModeRead : 0u) | (writers ? kOpenModeWrite : 0u); }
};

struct FuseAdapter::FileHandle {
    fuse_ino_t nodeid;
    ItemRef item;
    OpenModes modes;
};

struct FuseAdapter::DirectoryHandle {
    // The kernel lists one open directory one call at a time; atomic all the same.
    std::atomic<DirectoryVerifier> verifier = kDirectoryVerifierInitial;
};

namespace {

constexpr double kReadOnlyTimeout = 3600.0;
constexpr double kWritableTimeout = 1.0;
constexpr unsigned kMaxTransfer = 1048576;
// Replies from this size on leave the loop worker (see largeReplies_).
constexpr size_t kLargeReplyBytes = 256 * 1024;
// Files followed for read-ahead at once; each holds at most one reply's bytes.
constexpr size_t kMaxReadStreams = 16;

// Runs an operation and waits for its one reply.
template <class T, class Start>
Result<T> call(Start&& start) {
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    start(Reply<T>([promise](Result<T> result) { promise->set_value(std::move(result)); }));
    return future.get();
}

FuseAdapter& adapterOf(fuse_req_t req) { return *static_cast<FuseAdapter*>(fuse_req_userdata(req)); }

mode_t typeBits(ItemType type) {
    switch (type) {
        case ItemType::directory:
            return S_IFDIR;
        case ItemType::symlink:
            return S_IFLNK;
        case ItemType::fifo:
            return S_IFIFO;
        case ItemType::charDevice:
            return S_IFCHR;
        case ItemType::blockDevice:
            return S_IFBLK;
        case ItemType::socket:
            return S_IFSOCK;
        default:
            return S_IFREG;
    }
}

struct stat statFor(const ItemAttributes& a) {
    struct stat st {};
    st.st_ino = a.fileID;
    st.st_mode = typeBits(a.type) | (a.mode & 07777);
    st.st_nlink = a.linkCount ? a.linkCount : 1;
    st.st_uid = a.uid;
    st.st_gid = a.gid;
    st.st_size = static_cast<off_t>(a.size);
    st.st_blocks = static_cast<blkcnt_t>((a.allocSize + 511) / 512);
    st.st_blksize = kMaxTransfer;
    st.st_atim = a.accessTime;
    st.st_mtim = a.modifyTime;
    st.st_ctim = a.changeTime;
    return st;
}

fuse_ino_t nodeidForIdentifier(ItemIdentifier id) { return id == kRootDirectoryIdentifier ? FUSE_ROOT_ID : id; }

OpenModes modesForFlags(int flags) {
    switch (flags & O_ACCMODE) {
        case O_WRONLY:
            return kOpenModeWrite;
        case O_RDWR:
            return kOpenModeRead | kOpenModeWrite;
        default:
            return kOpenModeRead;
    }
}

timespec now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

// The bytes of a reply, never zeroed, lent from a pool: the buffer returned
// last goes out first, so a stream of requests keeps to the few buffers whose
// pages are already in memory, whichever loop thread serves it.
class ReplyBuffer {
public:
    explicit ReplyBuffer(size_t size) : size_(size) {
        if (size <= kMaxTransfer) {
            std::lock_guard lock(poolMutex());
            auto& free = pool();
            if (!free.empty()) {
                bytes_ = std::move(free.back());
                free.pop_back();
            }
        }
        if (!bytes_) bytes_.reset(new char[std::max<size_t>(size, kMaxTransfer)]);
    }
    ~ReplyBuffer() {
        if (size_ > kMaxTransfer) return;
        std::lock_guard lock(poolMutex());
        if (pool().size() < kPooledReplyBuffers) pool().push_back(std::move(bytes_));
    }
    ReplyBuffer(const ReplyBuffer&) = delete;
    ReplyBuffer& operator=(const ReplyBuffer&) = delete;

    char* data() const noexcept { return bytes_.get(); }
    size_t size() const noexcept { return size_; }

private:
    static constexpr size_t kPooledReplyBuffers = 16;
    static std::mutex& poolMutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<std::unique_ptr<char[]>>& pool() {
        static std::vector<std::unique_ptr<char[]>> buffers;
        return buffers;
    }

    std::unique_ptr<char[]> bytes_;
    size_t size_;
};

// The packer of a plain readdir: entries go into the kernel's buffer until it
// or the per-call limit is full.
class FusePacker final : public DirectoryEntryPacker {
public:
    FusePacker(fuse_req_t req, ReplyBuffer& buffer, size_t& used, unsigned limit, off_t offsetBase)
        : req_(req), buffer_(buffer), used_(used), limit_(limit), offsetBase_(offsetBase) {}

    bool packEntry(const FileName& name, ItemType type, ItemIdentifier itemID, DirectoryCookie nextCookie,
                   const ItemAttributes*) override {
        if (limit_ && packed_ >= limit_) return false;
        const std::string& bytes = name.bytes();
        if (bytes.empty() || bytes.find('\0') != std::string::npos || bytes.find('/') != std::string::npos) {
            // The kernel cannot show such a name; skip it but keep the place.
            return true;
        }
        size_t needed = fuse_add_direntry(req_, nullptr, 0, bytes.c_str(), nullptr, 0);
        if (used_ + needed > buffer_.size()) return false;
        struct stat st {};
        st.st_ino = itemID;
        st.st_mode = typeBits(type);
        fuse_add_direntry(req_, buffer_.data() + used_, buffer_.size() - used_, bytes.c_str(), &st,
                          static_cast<off_t>(nextCookie) + offsetBase_);
        used_ += needed;
        ++packed_;
        return true;
    }

private:
    fuse_req_t req_;
    ReplyBuffer& buffer_;
    size_t& used_;
    unsigned limit_;
    off_t offsetBase_;
    unsigned packed_ = 0;
};

// The packer of a readdirplus: takes the entries that fit, with their
// attributes when the volume gave them; the adapter resolves and writes them
// once the enumeration has replied (the volume may hold its own locks while
// it packs).
class FusePlusPacker final : public DirectoryEntryPacker {
public:
    struct Entry {
        FileName name;
        ItemType type;
        ItemIdentifier itemID;
        off_t offset;
        std::optional<ItemAttributes> attributes;
    };

    FusePlusPacker(fuse_req_t req, size_t room, unsigned limit, off_t offsetBase)
        : req_(req), room_(room), limit_(limit), offsetBase_(offsetBase) {}

    bool packEntry(const FileName& name, ItemType type, ItemIdentifier itemID, DirectoryCookie nextCookie,
                   const ItemAttributes* attributes) override {
        if (limit_ && packed_ >= limit_) return false;
        const std::string& bytes = name.bytes();
        if (bytes.empty() || bytes.find('\0') != std::string::npos || bytes.find('/') != std::string::npos) return true;
        size_t needed = fuse_add_direntry_plus(req_, nullptr, 0, bytes.c_str(), nullptr, 0);
        if (needed > room_) return false;
        room_ -= needed;
        entries_.push_back(Entry{name, type, itemID, static_cast<off_t>(nextCookie) + offsetBase_,
                                 attributes ? std::optional<ItemAttributes>(*attributes) : std::nullopt});
        ++packed_;
        return true;
    }

    std::vector<Entry>& entries() { return entries_; }

private:
    fuse_req_t req_;
    size_t room_;
    unsigned limit_;
    off_t offsetBase_;
    unsigned packed_ = 0;
    std::vector<Entry> entries_;
};

// libfuse trampolines.
void opInit(void* userdata, fuse_conn_info* conn) { static_cast<FuseAdapter*>(userdata)->init(conn); }
void opDestroy(void* userdata) { static_cast<FuseAdapter*>(userdata)->shutDown(); }
void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) { adapterOf(req).lookup(req, parent, name); }
void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    adapterOf(req).forget(ino, nlookup);
    fuse_reply_none(req);
}
void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    for (size_t i = 0; i < count; ++i) adapterOf(req).forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}
void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { adapterOf(req).getattr(req, ino); }
void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info*) {
    adapterOf(req).setattr(req, ino, attr, toSet);
}
void opReadlink(fuse_req_t req, fuse_ino_t ino) { adapterOf(req).readlink(req, ino); }
void opMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    adapterOf(req).mknod(req, parent, name, mode);
}
void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    adapterOf(req).mkdir(req, parent, name, mode);
}
void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) { adapterOf(req).unlink(req, parent, name, false); }
void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { adapterOf(req).unlink(req, parent, name, true); }
void opSymlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
    adapterOf(req).symlink(req, link, parent, name);
}
void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
              unsigned flags) {
    adapterOf(req).rename(req, parent, name, newParent, newName, flags);
}
void opLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName) {
    adapterOf(req).link(req, ino, newParent, newName);
}
void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { adapterOf(req).open(req, ino, fi); }
void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    adapterOf(req).read(req, ino, size, off, fi);
}
void opWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
    adapterOf(req).write(req, ino, buf, size, off, fi);
}
void opRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { adapterOf(req).release(req, ino, fi); }
void opFsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info*) {
    adapterOf(req).fsync(req, ino, datasync);
}
void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { adapterOf(req).opendir(req, ino, fi); }
void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    adapterOf(req).readdir(req, ino, size, off, fi);
}
void opReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    adapterOf(req).readdirplus(req, ino, size, off, fi);
}
void opReleasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { adapterOf(req).releasedir(req, ino, fi); }
void opFsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info*) {
    adapterOf(req).fsync(req, ino, datasync);
}
void opStatfs(fuse_req_t req, fuse_ino_t ino) { adapterOf(req).statfs(req, ino); }
void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    adapterOf(req).create(req, parent, name, mode, fi);
}

fuse_lowlevel_ops makeOperations() {
    fuse_lowlevel_ops ops{};
    ops.init = opInit;
    ops.destroy = opDestroy;
    ops.lookup = opLookup;
    ops.forget = opForget;
    ops.forget_multi = opForgetMulti;
    ops.getattr = opGetattr;
    ops.setattr = opSetattr;
    ops.readlink = opReadlink;
    ops.mknod = opMknod;
    ops.mkdir = opMkdir;
    ops.unlink = opUnlink;
    ops.rmdir = opRmdir;
    ops.symlink = opSymlink;
    ops.rename = opRename;
    ops.link = opLink;
    ops.open = opOpen;
    ops.read = opRead;
    ops.write = opWrite;
    ops.release = opRelease;
    ops.fsync = opFsync;
    ops.opendir = opOpendir;
    ops.readdir = opReaddir;
    ops.readdirplus = opReaddirplus;
    ops.releasedir = opReleasedir;
    ops.fsyncdir = opFsyncdir;
    ops.statfs = opStatfs;
    ops.create = opCreate;
    // No extended attributes: libfuse answers ENOSYS for the missing handlers.
    return ops;
}

}  // namespace

const fuse_lowlevel_ops& FuseAdapter::operations() {
    static const fuse_lowlevel_ops ops = makeOperations();
    return ops;
}

FuseAdapter::FuseAdapter(VolumeRef volume, ItemRef root, AdapterOptions options)
    : volume_(std::move(volume)), root_(std::move(root)), options_(options) {
    entryTimeout_ = attributeTimeout_ = options_.readOnly ? kReadOnlyTimeout : kWritableTimeout;
    negativeTimeout_ = options_.readOnly ? kReadOnlyTimeout : 0.0;
    auto rootNode = std::make_unique<Node>();
    rootNode->item = root_;
    rootNode->type = ItemType::directory;
    rootNode->kernelLookups = 1;
    nodes_.emplace(FUSE_ROOT_ID, std::move(rootNode));
}

FuseAdapter::~FuseAdapter() {
    for (FileHandle* handle : handles_) delete handle;
    for (DirectoryHandle* handle : directoryHandles_) delete handle;
}

void FuseAdapter::init(fuse_conn_info* conn) {
    conn->max_write = kMaxTransfer;
    conn->max_read = kMaxTransfer;  // as the max_read mount option says
    conn->max_readahead = std::max<unsigned>(conn->max_readahead, kMaxTransfer);
    if (conn->capable & FUSE_CAP_ASYNC_READ) conn->want |= FUSE_CAP_ASYNC_READ;
    if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) conn->want |= FUSE_CAP_PARALLEL_DIROPS;
    // No kernel write-back cache; no splice.
    conn->want &= ~(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_SPLICE_READ |
                    FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
    // A read-only mount lists with attributes: nothing changes under it, so
    // the kernel keeps every listed entry and `ls -l` asks nothing per name.
    // Writable mounts list names only and look each one up when asked.
    if (options_.readOnly && (conn->capable & FUSE_CAP_READDIRPLUS)) conn->want |= FUSE_CAP_READDIRPLUS;
}

ItemRef FuseAdapter::itemFor(fuse_ino_t nodeid) const {
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(nodeid);
    if (found == nodes_.end()) return nullptr;
    return found->second->item;
}

uint64_t FuseAdapter::beginAsking() {
    std::lock_guard lock(mutex_);
    asking_.insert(epoch_);
    return epoch_;
}

void FuseAdapter::endAsking(uint64_t since) {
    std::lock_guard lock(mutex_);
    asking_.erase(asking_.find(since));
}

void FuseAdapter::noteReclaimLocked(const ItemRef& item) {
    ++epoch_;
    // Only answers asked for before a tombstone's epoch can be stale: those
    // asked before the reclaim finished.
    uint64_t oldest = asking_.empty() ? epoch_ : *asking_.begin();
    std::erase_if(tombstones_, [&](const auto& t) { return t.second <= oldest || t.first.expired(); });
    if (!asking_.empty()) tombstones_.emplace_back(item, epoch_);
}

std::optional<FuseAdapter::Resolved> FuseAdapter::registerItem(const ItemRef& item, const ItemAttributes& attributes,
                                                               bool kernel, uint64_t since) {
    fuse_ino_t nodeid = nodeidForIdentifier(attributes.fileID);
    std::unique_lock lock(mutex_);
    for (const auto& [reclaimed, epoch] : tombstones_)
        if (epoch > since && reclaimed.lock() == item) return std::nullopt;  // reclaimed meanwhile: ask again
    auto found = nodes_.find(nodeid);
    if (found != nodes_.end() && found->second->reclaiming) {
        // The volume is letting go of this item: wait, then ask again.
        Node* reclaiming = found->second.get();
        reclaimed_.wait(lock, [&] {
            auto now = nodes_.find(nodeid);
            return now == nodes_.end() || now->second.get() != reclaiming;
        });
        return std::nullopt;
    }
    Node* node;
    if (found == nodes_.end()) {
        auto fresh = std::make_unique<Node>();
        fresh->item = item;
        node = fresh.get();
        nodes_.emplace(nodeid, std::move(fresh));
    } else {
        node = found->second.get();
    }
    if (attributes.isValid(kAttributeType)) node->type = attributes.type;
    if (kernel) {
        ++node->kernelLookups;
    } else {
        ++node->pins;
    }
    return Resolved{nodeid, node->item, attributes};
}

Result<FuseAdapter::Resolved> FuseAdapter::resolve(const ItemRef& directory, const FileName& name, bool kernel,
                                                   const ItemAttributes* known) {
    for (;;) {
        uint64_t since = beginAsking();
        struct Asking {
            FuseAdapter* self;
            uint64_t since;
            ~Asking() { self->endAsking(since); }
        } asking{this, since};
        auto found = call<ItemAndName>([&](auto reply) { volume_->lookupItem(name, directory, std::move(reply)); });
        if (!found.ok()) return found.error();
        Result<ItemAttributes> attributes = FSError::posix(EIO);
        if (known && known->isValid(kAttributeFileID) && known->fileID > kParentOfRootIdentifier) {
            attributes = *known;
        } else {
            attributes = call<ItemAttributes>([&](auto reply) {
                volume_->getAttributes(GetAttributesRequest{}, found.value().item, std::move(reply));
            });
        }
        if (!attributes.ok() || !attributes.value().isValid(kAttributeFileID) || attributes.value().fileID <= 1) {
            // The volume may hold the item for us now: give it back unless
            // the kernel already holds it.
            bool held = false;
            {
                std::lock_guard lock(mutex_);
                for (auto& [id, node] : nodes_) held = held || node->item == found.value().item;
            }
            if (!held) call<void>([&](auto reply) { volume_->reclaimItem(found.value().item, std::move(reply)); });
            return attributes.ok() ? FSError::posix(EIO) : attributes.error();
        }
        if (nodeidForIdentifier(attributes.value().fileID) == FUSE_ROOT_ID) {
            // Only ".." can name the root, and the kernel never looks it up.
            return FSError::posix(EIO);
        }
        auto registered = registerItem(found.value().item, attributes.value(), kernel, since);
        if (registered) return *registered;
    }
}

Result<FuseAdapter::Resolved> FuseAdapter::registerCreated(const ItemRef& item) {
    auto attributes = call<ItemAttributes>(
        [&](auto reply) { volume_->getAttributes(GetAttributesRequest{}, item, std::move(reply)); });
    if (!attributes.ok()) return attributes.error();
    if (!attributes.value().isValid(kAttributeFileID) || attributes.value().fileID <= kRootDirectoryIdentifier)
        return FSError::posix(EIO);
    for (;;) {
        // A new item has had no reclaim to miss.
        auto registered = registerItem(item, attributes.value(), true, UINT64_MAX);
        if (registered) return *registered;
    }
}

void FuseAdapter::release(fuse_ino_t nodeid, uint64_t count, bool kernel) {
    if (nodeid == FUSE_ROOT_ID) return;
    ItemRef item;
    {
        std::lock_guard lock(mutex_);
        auto found = nodes_.find(nodeid);
        if (found == nodes_.end()) return;
        Node& node = *found->second;
        if (kernel) {
            node.kernelLookups -= std::min(count, node.kernelLookups);
        } else if (node.pins > 0) {
            --node.pins;
        }
        if (node.kernelLookups || node.pins || node.openHandles || node.reclaiming) return;
        node.reclaiming = true;
        item = node.item;
    }
    reclaim(nodeid, item);
}

void FuseAdapter::reclaim(fuse_ino_t nodeid, const ItemRef& item) {
    auto result = call<void>([&](auto reply) { volume_->reclaimItem(item, std::move(reply)); });
    if (!result.ok()) {
        fsLog("reclaim of item " + std::to_string(nodeid) + " failed: " + result.error().summary());
        fsDebugLog("reclaim of item " + std::to_string(nodeid) + " failed: " + result.error().message);
    }
    std::lock_guard lock(mutex_);
    // Lookups asked before now may still carry the reclaimed item.
    noteReclaimLocked(item);
    nodes_.erase(nodeid);
    ++reclaims_;
    reclaimed_.notify_all();
}

fuse_entry_param FuseAdapter::entryFor(const Resolved& resolved) const {
    fuse_entry_param entry{};
    entry.ino = resolved.nodeid;
    entry.generation = 0;
    entry.attr = statFor(resolved.attributes);
    entry.attr_timeout = attributeTimeout_;
    entry.entry_timeout = entryTimeout_;
    return entry;
}

void FuseAdapter::replyEntry(fuse_req_t req, const Resolved& resolved) {
    fuse_entry_param entry = entryFor(resolved);
    // An interrupted request does not count as a lookup for the kernel.
    if (fuse_reply_entry(req, &entry) != 0) release(resolved.nodeid, 1, true);
}

void FuseAdapter::replyError(fuse_req_t req, const FSError& error) { fuse_reply_err(req, errnoForError(error)); }

uint64_t FuseAdapter::maximumFileSize() {
    int64_t bits = volume_->maximumFileSizeInBits();
    if (bits <= 0 || bits >= 64) return UINT64_MAX;
    return (uint64_t{1} << bits) - 1;
}

void FuseAdapter::lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    ItemRef directory = itemFor(parent);
    if (!directory) return (void)fuse_reply_err(req, ESTALE);
    auto resolved = resolve(directory, FileName::fromBytes(name), true);
    if (!resolved.ok()) {
        int code = errnoForError(resolved.error());
        if (code == ENOENT && negativeTimeout_ > 0) {
            fuse_entry_param negative{};
            negative.entry_timeout = negativeTimeout_;
            fuse_reply_entry(req, &negative);
            return;
        }
        return (void)fuse_reply_err(req, code);
    }
    replyEntry(req, resolved.value());
}

void FuseAdapter::forget(fuse_ino_t ino, uint64_t nlookup) { release(ino, nlookup, true); }

void FuseAdapter::getattr(fuse_req_t req, fuse_ino_t ino) {
    ItemRef item = itemFor(ino);
    if (!item) return (void)fuse_reply_err(req, ESTALE);
    auto attributes = call<ItemAttributes>(
        [&](auto reply) { volume_->getAttributes(GetAttributesRequest{}, item, std::move(reply)); });
    if (!attributes.ok()) return replyError(req, attributes.error());
    struct stat st = statFor(attributes.value());
    fuse_reply_attr(req, &st, attributeTimeout_);
}

void FuseAdapter::setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet) {
    ItemRef item = itemFor(ino);
    if (!item) return (void)fuse_reply_err(req, ESTALE);
    SetAttributesRequest request;
    if (toSet & FUSE_SET_ATTR_SIZE) {
        if (attr->st_size < 0 || static_cast<uint64_t>(attr->st_size) > maximumFileSize())
            return (void)fuse_reply_err(req, EFBIG);
        request.setSize(static_cast<uint64_t>(attr->st_size));
    }
    if (toSet & FUSE_SET_ATTR_MODE) request.setMode(attr->st_mode & 07777);
    if (toSet & FUSE_SET_ATTR_UID) request.setUID(attr->st_uid);
    if (toSet & FUSE_SET_ATTR_GID) request.setGID(attr->st_gid);
    if (toSet & FUSE_SET_ATTR_ATIME) request.setAccessTime((toSet & FUSE_SET_ATTR_ATIME_NOW) ? now() : attr->st_atim);
    if (toSet & FUSE_SET_ATTR_MTIME) request.setModifyTime((toSet & FUSE_SET_ATTR_MTIME_NOW) ? now() : attr->st_mtim);
    auto attributes =
        call<ItemAttributes>([&](auto reply) { volume_->setAttributes(request, item, std::move(reply)); });
    if (!attributes.ok()) return replyError(req, attributes.error());
    struct stat st = statFor(attributes.value());
    fuse_reply_attr(req, &st, attributeTimeout_);
}

void FuseAdapter::readlink(fuse_req_t req, fuse_ino_t ino) {
    ItemRef item = itemFor(ino);
    if (!item) return (void)fuse_reply_err(req, ESTALE);
    auto target = call<FileName>([&](auto reply) { volume_->readSymbolicLink(item, std::move(reply)); });
    if (!target.ok()) return replyError(req, target.error());
    fuse_reply_readlink(req, target.value().bytes().c_str());
}

void FuseAdapter::mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    if (!S_ISREG(mode)) return (void)fuse_reply_err(req, EPERM);
    ItemRef directory = itemFor(parent);
    if (!directory) return (void)fuse_reply_err(req, ESTALE);
    SetAttributesRequest attributes;
    attributes.setMode(mode & 07777);
    auto created = call<ItemAndName>([&](auto reply) {
        volume_->createItem(FileName::fromBytes(name), ItemType::file, directory, attributes, std::move(reply));
    });
    if (!created.ok()) return replyError(req, created.error());
    auto resolved = registerCreated(created.value().item);
    if (!resolved.ok()) return replyError(req, resolved.error());
    replyEntry(req, resolved.value());
}

void FuseAdapter::mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    ItemRef directory = itemFor(parent);
    if (!directory) return (void)fuse_reply_err(req, ESTALE);
    SetAttributesRequest attributes;
    attributes.setMode(mode & 07777);
    auto created = call<ItemAndName>([&](auto reply) {
        volume_->createItem(FileName::fromBytes(name), ItemType::directory, directory, attributes, std::move(reply));
    });
    if (!created.ok()) return replyError(req, created.error());
    auto resolved = registerCreated(created.value().item);
    if (!resolved.ok()) return replyError(req, resolved.error());
    replyEntry(req, resolved.value());
}

void FuseAdapter::unlink(fuse_req_t req, fuse_ino_t parent, const char* name, bool directoryWanted) {
    ItemRef directory = itemFor(parent);
    if (!directory) return (void)fuse_reply_err(req, ESTALE);
    FileName fileName = FileName::fromBytes(name);
    auto target = resolve(directory, fileName, false);
    if (!target.ok()) return replyError(req, target.error());
    bool isDirectory = target.value().attributes.type == ItemType::directory;
    Result<void> result;
    if (isDirectory && !directoryWanted) {
        result = FSError::posix(EISDIR);
    } else if (!isDirectory && directoryWanted) {
        result = FSError::posix(ENOTDIR);
    } else {
        result = call<void>(
            [&](auto reply) { volume_->removeItem(target.value().item, fileName, directory, std::move(reply)); });
    }
    release(target.value().nodeid, 1, false);
    fuse_reply_err(req, result.ok() ? 0 : errnoForError(result.error()));
}

void FuseAdapter::symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
    ItemRef directory = itemFor(parent);
    if (!directory) return (void)fuse_reply_err(req, ESTALE);
    auto created = call<ItemAndName>([&](auto reply) {
        volume_->createSymbolicLink(FileName::fromBytes(name), directory, SetAttributesRequest{},
                                    FileName::fromBytes(link), std::move(reply));
    });
    if (!created.ok()) return replyError(req, created.error());
    auto resolved = registerCreated(created.value().item);
    if (!resolved.ok()) return replyError(req, resolved.error());
    replyEntry(req, resolved.value());
}

void FuseAdapter::link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName) {
    ItemRef item = itemFor(ino);
    ItemRef directory = itemFor(newParent);
    if (!item || !directory) return (void)fuse_reply_err(req, ESTALE);
    auto linked = call<FileName>(
        [&](auto reply) { volume_->createLink(item, FileName::fromBytes(newName), directory, std::move(reply)); });
    if (!linked.ok()) return replyError(req, linked.error());
    auto resolved = resolve(directory, linked.value(), true);
    if (!resolved.ok()) return replyError(req, resolved.error());
    replyEntry(req, resolved.value());
}

void FuseAdapter::rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
                         unsigned flags) {
    if (flags & RENAME_EXCHANGE) return (void)fuse_reply_err(req, EINVAL);
    if (flags & ~RENAME_NOREPLACE) return (void)fuse_reply_err(req, EINVAL);
    ItemRef sourceDirectory = itemFor(parent);
    ItemRef destinationDirectory = itemFor(newParent);
    if (!sourceDirectory || !destinationDirectory) return (void)fuse_reply_err(req, ESTALE);
    FileName sourceName = FileName::fromBytes(name);
    FileName destinationName = FileName::fromBytes(newName);
    auto source = resolve(sourceDirectory, sourceName, false);
    if (!source.ok()) return replyError(req, source.error());
    // The target in any letter case the volume matches.
    auto target = resolve(destinationDirectory, destinationName, false);
    Result<FileName> result = FSError::posix(EIO);
    ItemRef over;
    bool refused = false;
    if (target.ok() && target.value().nodeid != source.value().nodeid) {
        bool sourceIsDirectory = source.value().attributes.type == ItemType::directory;
        bool targetIsDirectory = target.value().attributes.type == ItemType::directory;
        if (flags & RENAME_NOREPLACE) {
            result = FSError::posix(EEXIST), refused = true;
        } else if (sourceIsDirectory && !targetIsDirectory) {
            result = FSError::posix(ENOTDIR), refused = true;
        } else if (!sourceIsDirectory && targetIsDirectory) {
            result = FSError::posix(EISDIR), refused = true;
        }
        over = target.value().item;
    } else if (!target.ok() && errnoForError(target.error()) != ENOENT) {
        result = target.error(), refused = true;
    }
    if (!refused) {
        result = call<FileName>([&](auto reply) {
            volume_->renameItem(source.value().item, sourceDirectory, sourceName, destinationName, destinationDirectory,
                                over, std::move(reply));
        });
    }
    release(source.value().nodeid, 1, false);
    if (target.ok()) release(target.value().nodeid, 1, false);
    fuse_reply_err(req, result.ok() ? 0 : errnoForError(result.error()));
}

Result<FuseAdapter::FileHandle*> FuseAdapter::openHandle(fuse_ino_t nodeid, const ItemRef& item, OpenModes modes) {
    auto* handle = new FileHandle{nodeid, item, modes};
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(nodeid);
    if (found == nodes_.end()) {
        delete handle;
        return FSError::posix(ESTALE);
    }
    Node& node = *found->second;
    if (modes & kOpenModeRead) ++node.readers;
    if (modes & kOpenModeWrite) ++node.writers;
    ++node.openHandles;
    handles_.insert(handle);
    return handle;
}

void FuseAdapter::closeHandle(FileHandle* handle) {
    OpenModes kept = 0;
    {
        std::lock_guard lock(mutex_);
        if (!handles_.erase(handle)) return;
        auto found = nodes_.find(handle->nodeid);
        if (found != nodes_.end()) {
            Node& node = *found->second;
            if ((handle->modes & kOpenModeRead) && node.readers) --node.readers;
            if ((handle->modes & kOpenModeWrite) && node.writers) --node.writers;
            if (node.openHandles) --node.openHandles;
            kept = node.keptModes();
        }
    }
    Result<void> result;
    if (auto* cache = volume_->dataCacheHandler()) {
        if (kept == 0) result = call<void>([&](auto reply) { cache->close(handle->item, std::move(reply)); });
    } else if (auto* openClose = volume_->openCloseOperations()) {
        result = call<void>([&](auto reply) { openClose->closeItem(handle->item, kept, std::move(reply)); });
    }
    if (!result.ok()) {
        fsLog("close of item " + std::to_string(handle->nodeid) + " failed: " + result.error().summary());
        fsDebugLog("close of item " + std::to_string(handle->nodeid) + " failed: " + result.error().message);
    }
    // The kernel forgets an inode only after its last release; a node that
    // lost its lookups while open goes now.
    release(handle->nodeid, 0, true);
    delete handle;
}

void FuseAdapter::open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    ItemRef item = itemFor(ino);
    if (!item) return (void)fuse_reply_err(req, ESTALE);
    OpenModes modes = modesForFlags(fi->flags);
    if (options_.readOnly && (modes & kOpenModeWrite)) return (void)fuse_reply_err(req, EROFS);
    fi->keep_cache = 0;
    fi->direct_io = 0;
    if (auto* cache = volume_->dataCacheHandler()) {
        // Read-only opens ask for cache mode 1, the others for 2.
        DataCacheMode requested = (modes & kOpenModeWrite) ? 2 : 1;
        if (modes & kOpenModeWrite) {
            bool readOnlyHandlesOpen = false;
            {
                std::lock_guard lock(mutex_);
                auto found = nodes_.find(ino);
                readOnlyHandlesOpen =
                    found != nodes_.end() && found->second->openHandles > 0 && found->second->writers == 0;
            }
            // A write open that meets read-only handles upgrades the item's cache.
            if (readOnlyHandlesOpen) {
                auto upgraded =
                    call<UpgradeItemResult>([&](auto reply) { cache->upgrade(item, requested, std::move(reply)); });
                if (!upgraded.ok()) return replyError(req, upgraded.error());
            }
        }
        auto opened = call<OpenItemResult>([&](auto reply) { cache->open(item, modes, requested, std::move(reply)); });
        if (!opened.ok()) return replyError(req, opened.error());
        // Grant 1: the kernel may keep the data; 0: every transfer reaches us.
        if (opened.value().grantedCoherency == 1) {
            fi->keep_cache = 1;
        } else {
            fi->direct_io = 1;
        }
    } else {
        if (auto* openClose = volume_->openCloseOperations()) {
            auto opened = call<void>([&](auto reply) { openClose->openItem(item, modes, std::move(reply)); });
            if (!opened.ok()) return replyError(req, opened.error());
        }
        GetAttributesRequest wanted{kAttributeInhibitKernelOffloadedIO};
        auto attributes =
            call<ItemAttributes>([&](auto reply) { volume_->getAttributes(wanted, item, std::move(reply)); });
        bool inhibit = attributes.ok() && attributes.value().isValid(kAttributeInhibitKernelOffloadedIO) &&
                       attributes.value().inhibitKernelOffloadedIO;
        if (inhibit) {
            fi->direct_io = 1;
        } else if (options_.readOnly) {
            fi->keep_cache = 1;
        }
    }
    auto handle = openHandle(ino, item, modes);
    if (!handle.ok()) return replyError(req, handle.error());
    fi->fh = reinterpret_cast<uint64_t>(handle.value());
    if (fuse_reply_open(req, fi) != 0) closeHandle(handle.value());
}

void FuseAdapter::create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    ItemRef directory = itemFor(parent);
    if (!directory) return (void)fuse_reply_err(req, ESTALE);
    SetAttributesRequest attributes;
    attributes.setMode(mode & 07777);
    auto created = call<ItemAndName>([&](auto reply) {
        volume_->createItem(FileName::fromBytes(name), ItemType::file, directory, attributes, std::move(reply));
    });
    if (!created.ok()) return replyError(req, created.error());
    auto resolved = registerCreated(created.value().item);
    if (!resolved.ok()) return replyError(req, resolved.error());
    const ItemRef& item = resolved.value().item;
    OpenModes modes = modesForFlags(fi->flags);
    Result<void> opened;
    if (auto* cache = volume_->dataCacheHandler()) {
        auto granted = call<OpenItemResult>([&](auto reply) { cache->open(item, modes, 0, std::move(reply)); });
        if (!granted.ok()) opened = granted.error();
        fi->direct_io = granted.ok() && granted.value().grantedCoherency == 1 ? 0 : 1;
    } else if (auto* openClose = volume_->openCloseOperations()) {
        opened = call<void>([&](auto reply) { openClose->openItem(item, modes, std::move(reply)); });
    }
    if (!opened.ok()) {
        release(resolved.value().nodeid, 1, true);
        return replyError(req, opened.error());
    }
    auto handle = openHandle(resolved.value().nodeid, item, modes);
    if (!handle.ok()) {
        release(resolved.value().nodeid, 1, true);
        return replyError(req, handle.error());
    }
    fi->fh = reinterpret_cast<uint64_t>(handle.value());
    fuse_entry_param entry = entryFor(resolved.value());
    if (fuse_reply_create(req, &entry, fi) != 0) {
        closeHandle(handle.value());
        release(resolved.value().nodeid, 1, true);
    }
}

struct FuseAdapter::ReadAhead {
    ReadAhead(off_t offset, size_t size) : offset(offset), bytes(std::make_shared<ReplyBuffer>(size)) {}
    const off_t offset;
    const std::shared_ptr<ReplyBuffer> bytes;
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<size_t>> count;  // set once read
};

void FuseAdapter::read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    auto* io = volume_->readWriteOperations();
    if (!io) return (void)fuse_reply_err(req, ENOSYS);
    ItemRef item = itemFor(ino);
    if (!item) return (void)fuse_reply_err(req, ESTALE);
    size = std::min<size_t>(size, kMaxTransfer);
    auto readNow = [&](ReplyBuffer& bytes) {
        MutableFileDataBuffer buffer(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
        return call<size_t>([&](auto reply) { io->read(item, off, buffer.length(), buffer, std::move(reply)); });
    };
    if (size < kLargeReplyBytes) {
        ReplyBuffer bytes(size);
        auto count = readNow(bytes);
        if (!count.ok()) return replyError(req, count.error());
        return (void)fuse_reply_buf(req, bytes.data(), std::min(count.value(), size));
    }
    if (!takeReadTurn(req, ino, off)) return (void)fuse_reply_err(req, EINTR);
    struct TurnEnd {
        FuseAdapter* self;
        fuse_ino_t ino;
        ~TurnEnd() { self->endReadTurn(ino); }
    } turnEnd{this, ino};
    std::shared_ptr<ReplyBuffer> bytes;
    std::optional<Result<size_t>> count;
    const auto prepared = takeReadAhead(ino, off, size);
    if (prepared) {
        if (!awaitReadAhead(req, *prepared)) return (void)fuse_reply_err(req, EINTR);
        bytes = prepared->bytes;
        count = prepared->count;
    } else {
        bytes = std::make_shared<ReplyBuffer>(size);
        count = readNow(*bytes);
    }
    if (!count->ok()) return replyError(req, count->error());
    const size_t sent = std::min(count->value(), size);
    if (sent < kLargeReplyBytes) return (void)fuse_reply_buf(req, bytes->data(), sent);
    largeReplies_.async([req, bytes, sent] { fuse_reply_buf(req, bytes->data(), sent); });
    if (options_.readOnly && sent == size) followReadStream(ino, item, off, size, prepared != nullptr);
}

bool FuseAdapter::takeReadTurn(fuse_req_t req, fuse_ino_t ino, off_t off) {
    {
        std::lock_guard lock(streamsMutex_);
        ReadTurn& turn = turns_[ino];
        if (!turn.taken) return turn.taken = true;
        turn.waiting.insert(off);
    }
    InterruptWatch watch(req, streamsMutex_, turnEnded_);
    std::unique_lock lock(streamsMutex_);
    ReadTurn& turn = turns_.at(ino);  // kept while anyone waits
    auto mine = [&] { return !turn.taken && *turn.waiting.begin() == off; };
    turnEnded_.wait(lock, [&] { return mine() || watch.interrupted(); });
    const bool served = mine();
    turn.waiting.erase(turn.waiting.find(off));
    if (served) return turn.taken = true;
    // Interrupted: the next in line may have waited behind this one.
    if (!turn.taken) {
        if (turn.waiting.empty()) {
            turns_.erase(ino);
        } else {
            turnEnded_.notify_all();
        }
    }
    return false;
}

void FuseAdapter::endReadTurn(fuse_ino_t ino) {
    std::lock_guard lock(streamsMutex_);
    auto found = turns_.find(ino);
    found->second.taken = false;
    if (found->second.waiting.empty()) {
        turns_.erase(found);
    } else {
        turnEnded_.notify_all();
    }
}

std::shared_ptr<FuseAdapter::ReadAhead> FuseAdapter::takeReadAhead(fuse_ino_t ino, off_t off, size_t size) {
    std::shared_ptr<ReadAhead> prepared;
    {
        std::lock_guard lock(streamsMutex_);
        auto found = streams_.find(ino);
        if (found == streams_.end() || !found->second.prepared) return nullptr;
        prepared = std::move(found->second.prepared);
    }
    if (prepared->offset != off || prepared->bytes->size() != size) return nullptr;
    return prepared;
}

bool FuseAdapter::awaitReadAhead(fuse_req_t req, ReadAhead& ahead) {
    {
        std::lock_guard lock(ahead.mutex);
        if (ahead.count) return true;
    }
    InterruptWatch watch(req, ahead.mutex, ahead.done);
    std::unique_lock lock(ahead.mutex);
    ahead.done.wait(lock, [&] { return ahead.count.has_value() || watch.interrupted(); });
    return ahead.count.has_value();
}

void FuseAdapter::followReadStream(fuse_ino_t ino, const ItemRef& item, off_t off, size_t size, bool continues) {
    const off_t next = off + off_t(size);
    std::shared_ptr<ReadAhead> ahead;
    {
        std::lock_guard lock(streamsMutex_);
        auto found = streams_.find(ino);
        if (found == streams_.end()) {
            if (streams_.size() >= kMaxReadStreams) return;
            found = streams_.emplace(ino, ReadStream{}).first;
        }
        ReadStream& stream = found->second;
        continues = continues || stream.next == off;
        stream.next = next;
        if (!continues) return;
        ahead = stream.prepared = std::make_shared<ReadAhead>(next, size);
    }
    readAheads_.async([this, item, ahead] {
        auto* io = volume_->readWriteOperations();
        MutableFileDataBuffer buffer(reinterpret_cast<uint8_t*>(ahead->bytes->data()), ahead->bytes->size());
        auto count =
            call<size_t>([&](auto reply) { io->read(item, ahead->offset, buffer.length(), buffer, std::move(reply)); });
        std::lock_guard lock(ahead->mutex);
        ahead->count = std::move(count);
        ahead->done.notify_all();
    });
}

void FuseAdapter::dropReadStreams(fuse_ino_t ino) {
    std::shared_ptr<ReadAhead> onItsWay;
    {
        std::lock_guard lock(streamsMutex_);
        if (!ino) {
            streams_.clear();
        } else if (auto found = streams_.find(ino); found != streams_.end()) {
            onItsWay = std::move(found->second.prepared);
            streams_.erase(found);
        }
    }
    // A read on its way still holds its item: the volume may reclaim the item
    // only once the read is done. Other files' reads go on meanwhile.
    if (!ino) return readAheads_.drain();
    if (!onItsWay) return;
    std::unique_lock lock(onItsWay->mutex);
    onItsWay->done.wait(lock, [&] { return onItsWay->count.has_value(); });
}

void FuseAdapter::write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info*) {
    auto* io = volume_->readWriteOperations();
    if (!io) return (void)fuse_reply_err(req, ENOSYS);
    ItemRef item = itemFor(ino);
    if (!item) return (void)fuse_reply_err(req, ESTALE);
    if (off < 0 || static_cast<uint64_t>(off) > maximumFileSize() ||
        size > maximumFileSize() - static_cast<uint64_t>(off))
        return (void)fuse_reply_err(req, EFBIG);
    std::span<const uint8_t> contents(reinterpret_cast<const uint8_t*>(buf), size);
    auto count = call<size_t>([&](auto reply) { io->write(contents, item, off, std::move(reply)); });
    if (!count.ok()) return replyError(req, count.error());
    fuse_reply_write(req, count.value());
}

void FuseAdapter::release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    dropReadStreams(ino);
    closeHandle(reinterpret_cast<FileHandle*>(fi->fh));
    fuse_reply_err(req, 0);
}

void FuseAdapter::fsync(fuse_req_t req, fuse_ino_t, int datasync) {
    SyncFlags flags = kSyncFlagWait | (datasync ? kSyncFlagDataOnly : 0);
    auto result = call<void>([&](auto reply) { volume_->synchronize(flags, std::move(reply)); });
    fuse_reply_err(req, result.ok() ? 0 : errnoForError(result.error()));
}

void FuseAdapter::opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (!itemFor(ino)) return (void)fuse_reply_err(req, ESTALE);
    auto* handle = new DirectoryHandle();
    {
        std::lock_guard lock(mutex_);
        directoryHandles_.insert(handle);
    }
    fi->fh = reinterpret_cast<uint64_t>(handle);
    if (fuse_reply_open(req, fi) != 0) forgetDirectory(handle);
}

void FuseAdapter::forgetDirectory(DirectoryHandle* handle) {
    {
        std::lock_guard lock(mutex_);
        if (!directoryHandles_.erase(handle)) return;
    }
    delete handle;
}

void FuseAdapter::readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    auto* handle = reinterpret_cast<DirectoryHandle*>(fi->fh);
    ItemRef directory = itemFor(ino);
    if (!directory || !handle) return (void)fuse_reply_err(req, ESTALE);
    if (off < 0) return (void)fuse_reply_err(req, EINVAL);
    ReplyBuffer buffer(size);
    size_t used = 0;
    bool addDots = !volume_->enumerationListsDotEntries();
    off_t base = addDots ? 2 : 0;
    if (addDots) {
        // "." at offset 1 and ".." at offset 2; the volume's cookie c is offset c + 2.
        ItemIdentifier self = ino == FUSE_ROOT_ID ? kRootDirectoryIdentifier : ino;
        const char* dots[] = {".", ".."};
        for (off_t index = off; index < 2; ++index) {
            size_t needed = fuse_add_direntry(req, nullptr, 0, dots[index], nullptr, 0);
            if (used + needed > buffer.size()) return (void)fuse_reply_buf(req, buffer.data(), used);
            struct stat st {};
            st.st_ino = self;
            st.st_mode = S_IFDIR;
            fuse_add_direntry(req, buffer.data() + used, buffer.size() - used, dots[index], &st, index + 1);
            used += needed;
        }
    }
    DirectoryCookie cookie = off > base ? static_cast<DirectoryCookie>(off - base) : kDirectoryCookieInitial;
    FusePacker packer(req, buffer, used, options_.maxEntriesPerEnumeration, base);
    auto verifier = call<DirectoryVerifier>([&](auto reply) {
        volume_->enumerateDirectory(directory, cookie, handle->verifier, nullptr, packer, std::move(reply));
    });
    if (!verifier.ok()) {
        if (used > 0) return (void)fuse_reply_buf(req, buffer.data(), used);
        return replyError(req, verifier.error());
    }
    handle->verifier = verifier.value();
    fuse_reply_buf(req, buffer.data(), used);
}

void FuseAdapter::readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    auto* handle = reinterpret_cast<DirectoryHandle*>(fi->fh);
    ItemRef directory = itemFor(ino);
    if (!directory || !handle) return (void)fuse_reply_err(req, ESTALE);
    if (off < 0) return (void)fuse_reply_err(req, EINVAL);
    ReplyBuffer buffer(size);
    size_t used = 0;
    // A volume asked for attributes lists no dot entries, even one that lists
    // them in a plain enumeration: the adapter always adds them here, as in
    // readdir; node ID 0: the kernel takes the name and links nothing.
    const off_t base = 2;
    ItemIdentifier self = ino == FUSE_ROOT_ID ? kRootDirectoryIdentifier : ino;
    const char* dots[] = {".", ".."};
    for (off_t index = off; index < 2; ++index) {
        size_t needed = fuse_add_direntry_plus(req, nullptr, 0, dots[index], nullptr, 0);
        if (used + needed > buffer.size()) return (void)fuse_reply_buf(req, buffer.data(), used);
        fuse_entry_param entry{};
        entry.attr.st_ino = self;
        entry.attr.st_mode = S_IFDIR;
        fuse_add_direntry_plus(req, buffer.data() + used, buffer.size() - used, dots[index], &entry, index + 1);
        used += needed;
    }
    DirectoryCookie cookie = off > base ? static_cast<DirectoryCookie>(off - base) : kDirectoryCookieInitial;
    FusePlusPacker packer(req, buffer.size() - used, options_.maxEntriesPerEnumeration, base);
    GetAttributesRequest wanted{};
    auto verifier = call<DirectoryVerifier>([&](auto reply) {
        volume_->enumerateDirectory(directory, cookie, handle->verifier, &wanted, packer, std::move(reply));
    });
    if (!verifier.ok() && packer.entries().empty()) {
        if (used > 0) return (void)fuse_reply_buf(req, buffer.data(), used);
        return replyError(req, verifier.error());
    }
    if (verifier.ok()) handle->verifier = verifier.value();
    // Every entry with a node ID counts as a lookup for the kernel, as a
    // lookup's answer does.
    std::vector<fuse_ino_t> registered;
    registered.reserve(packer.entries().size());
    for (auto& listed : packer.entries()) {
        fuse_entry_param entry{};
        auto resolved = resolve(directory, listed.name, true, listed.attributes ? &*listed.attributes : nullptr);
        if (resolved.ok()) {
            entry = entryFor(resolved.value());
            registered.push_back(resolved.value().nodeid);
        } else {
            // Gone since the listing: the name alone, as readdir gives it.
            entry.attr.st_ino = listed.itemID;
            entry.attr.st_mode = typeBits(listed.type);
        }
        used += fuse_add_direntry_plus(req, buffer.data() + used, buffer.size() - used, listed.name.bytes().c_str(),
                                       &entry, listed.offset);
    }
    // An interrupted request links nothing in the kernel.
    if (fuse_reply_buf(req, buffer.data(), used) != 0)
        for (fuse_ino_t nodeid : registered) release(nodeid, 1, true);
}

void FuseAdapter::releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    forgetDirectory(reinterpret_cast<DirectoryHandle*>(fi->fh));
    fuse_reply_err(req, 0);
}

void FuseAdapter::statfs(fuse_req_t req, fuse_ino_t) {
    StatFSResult stats = volume_->volumeStatistics();
    struct statvfs st {};
    st.f_bsize = stats.ioSize ? stats.ioSize : stats.blockSize;
    st.f_frsize = stats.blockSize ? stats.blockSize : 512;
    st.f_blocks = stats.totalBlocks;
    st.f_bfree = stats.freeBlocks;
    st.f_bavail = stats.availableBlocks;
    st.f_files = stats.totalFiles;
    st.f_ffree = stats.freeFiles;
    st.f_favail = stats.freeFiles;
    st.f_namemax = static_cast<unsigned long>(volume_->maximumNameLength());
    fuse_reply_statfs(req, &st);
}

Result<void> FuseAdapter::shutDown() {
    dropReadStreams(0);
    largeReplies_.drain();
    {
        std::lock_guard lock(mutex_);
        if (shutDown_) return unmountResult_.value_or(Result<void>());
        shutDown_ = true;
    }
    // The kernel sends no release or forget for what it held at unmount.
    std::vector<FileHandle*> open;
    {
        std::lock_guard lock(mutex_);
        open.assign(handles_.begin(), handles_.end());
    }
    for (FileHandle* handle : open) closeHandle(handle);
    std::vector<std::pair<fuse_ino_t, ItemRef>> held;
    {
        std::lock_guard lock(mutex_);
        for (auto& [nodeid, node] : nodes_) {
            if (nodeid == FUSE_ROOT_ID || node->reclaiming) continue;
            node->kernelLookups = 0;
            node->pins = 0;
            node->reclaiming = true;
            held.emplace_back(nodeid, node->item);
        }
    }
    for (auto& [nodeid, item] : held) reclaim(nodeid, item);
    auto result = call<void>([&](auto reply) { volume_->unmount(std::move(reply)); });
    std::lock_guard lock(mutex_);
    unmountResult_ = result;
    return result;
}

size_t FuseAdapter::trackedItemCount() const {
    std::lock_guard lock(mutex_);
    return nodes_.size() - 1;
}

uint64_t FuseAdapter::lookupCount(ItemIdentifier id) const {
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(nodeidForIdentifier(id));
    return found == nodes_.end() ? 0 : found->second->kernelLookups;
}

unsigned long FuseAdapter::reclaimCount() const {
    std::lock_guard lock(mutex_);
    return reclaims_;
}

bool FuseAdapter::hasShutDown() const {
    std::lock_guard lock(mutex_);
    return shutDown_;
}

}  // namespace tessarine::fskit
