/*
 * Answers the kernel's FUSE requests from a volume. A typical request turns its node number into
 * an item through nodes_, calls the volume, waits for the answer with awaitVolume and replies;
 * opens, listings and reads go on to files_, listing_ and reads_. Entry replies hand the kernel a
 * lookup count that forget gives back, while unlink and rename hold pins only for the call. init
 * settles whether the kernel opens files itself, which changes open, read and forget. shutDown
 * closes handles and drops nodes before it unmounts the volume.
 */
#include "platform/fskit/fuse_adapter.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/fskit/fuse_attributes.h"
#include "platform/fskit/fuse_call.h"

namespace tessarine::fskit {

namespace {

// Seconds the kernel may keep entries and attributes when the volume names no lifetime of its own.
constexpr double kReadOnlyTimeout = 3600.0;
constexpr double kWritableTimeout = 1.0;

timespec now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

void replyError(fuse_req_t req, const FSError& error) { fuse_reply_err(req, errnoForError(error)); }

}  // namespace

// Members are built in the order the class declares them, so volume_ and timeout_ must be declared
// before what is computed from them, and nodes_ before files_ and listing_, which are given it.
// The initializers read volume_ because the parameter has been moved from. Missing names are
// remembered only on a read-only mount: on a writable one a name can appear at any moment.
FuseAdapter::FuseAdapter(VolumeRef volume, ItemRef root, AdapterOptions options)
    : volume_(std::move(volume)),
      options_(options),
      timeout_(volume_->kernelCacheLifetime().value_or(options.readOnly ? kReadOnlyTimeout : kWritableTimeout)),
      negativeTimeout_(options.readOnly ? timeout_ : 0.0),
      nodes_(volume_, std::move(root)),
      files_(volume_, nodes_, options.readOnly),
      listing_(volume_, nodes_, options.maxEntriesPerEnumeration, timeout_),
      reads_(volume_, options.readOnly) {}

void FuseAdapter::init(fuse_conn_info* conn) {
    conn->max_write = kMaxTransfer;
    conn->max_read = kMaxTransfer;  // as the max_read mount option says
    conn->max_readahead = std::max<unsigned>(conn->max_readahead, kMaxTransfer);
    // A flag wanted without being in capable makes libfuse end the session, so each one is tested
    // before it is asked for.
    if (conn->capable & FUSE_CAP_ASYNC_READ) conn->want |= FUSE_CAP_ASYNC_READ;
    if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) conn->want |= FUSE_CAP_PARALLEL_DIROPS;
    // No kernel write-back cache; no splice.
    conn->want &= ~(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_SPLICE_READ |
                    FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
    // A read-only mount lists with attributes: nothing changes under it, so
    // the kernel keeps every listed entry and `ls -l` asks nothing per name.
    // Writable mounts list names only and look each one up when asked.
    if (options_.readOnly && (conn->capable & FUSE_CAP_READDIRPLUS)) conn->want |= FUSE_CAP_READDIRPLUS;
    // Two of the three requests a small file costs: open answers ENOSYS
    // once, and the kernel opens every file itself from then on, its cached
    // pages kept.
    withoutOpens_ = options_.readOnly && (conn->capable & FUSE_CAP_NO_OPEN_SUPPORT) && volume_->readsWithoutOpens();
}

// The caller must hold one kernelLookup count on the node. A reply that succeeds passes that count
// to the kernel, which gives it back through forget; after a failed one no forget would come, and
// the node would stay in the table.
void FuseAdapter::replyEntry(fuse_req_t req, const Resolved& resolved) {
    fuse_entry_param entry = entryFor(resolved.nodeid, resolved.attributes, timeout_);
    // An interrupted request does not count as a lookup for the kernel.
    if (fuse_reply_entry(req, &entry) != 0) nodes_.drop(resolved.nodeid, FuseNodeTable::kernelLookup);
}

// The common end of mknod, mkdir and symlink. registerCreated takes the count that replyEntry then
// hands to the kernel. create does these steps itself, because its reply also carries an open
// file.
void FuseAdapter::replyCreated(fuse_req_t req, const Result<ItemAndName>& created) {
    if (!created.ok()) return replyError(req, created.error());
    auto resolved = nodes_.registerCreated(created.value().item);
    if (!resolved.ok()) return replyError(req, resolved.error());
    replyEntry(req, resolved.value());
}

// The volume's limit in bytes: 32 bits give 4294967295. Zero, a negative number or 64 and more
// count as no limit, which also keeps the shift below 64, where it would be undefined.
uint64_t FuseAdapter::maximumFileSize() {
    int64_t bits = volume_->maximumFileSizeInBits();
    if (bits <= 0 || bits >= 64) return UINT64_MAX;
    return (uint64_t{1} << bits) - 1;
}

void FuseAdapter::lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    ItemRef directory = nodes_.itemFor(parent);
    // The kernel may still name a node the table no longer maps to an item; ESTALE tells it that
    // the number is out of date.
    if (!directory) return (void)fuse_reply_err(req, ESTALE);
    auto resolved = nodes_.resolve(directory, FileName::fromBytes(name), FuseNodeTable::kernelLookup);
    if (!resolved.ok()) {
        int code = errnoForError(resolved.error());
        if (code == ENOENT && negativeTimeout_ > 0) {
            // An entry whose node number is 0, as the zeroed struct leaves it, tells the kernel
            // that the name does not exist and may be remembered for entry_timeout seconds.
            // Repeated lookups of a missing name then stay in the kernel. Without a negative
            // timeout plain ENOENT goes out and nothing is remembered.
            fuse_entry_param negative{};
            negative.entry_timeout = negativeTimeout_;
            fuse_reply_entry(req, &negative);
            return;
        }
        return (void)fuse_reply_err(req, code);
    }
    replyEntry(req, resolved.value());
}

void FuseAdapter::forget(fuse_ino_t ino, uint64_t nlookup) {
    // No release ends a file's stream: the kernel's forget does.
    if (withoutOpens_) reads_.dropStream(ino);
    // One forget may give back several lookups: three entry replies for a node can end in a single
    // call with nlookup 3.
    nodes_.drop(ino, FuseNodeTable::kernelLookup, nlookup);
}

void FuseAdapter::getattr(fuse_req_t req, fuse_ino_t ino) {
    ItemRef item = nodes_.itemFor(ino);
    if (!item) return (void)fuse_reply_err(req, ESTALE);
    // The default request wants the full attribute set, since the kernel asks for a whole stat and
    // keeps it for timeout_ seconds.
    auto attributes = awaitVolume<ItemAttributes>(
        [&](auto reply) { volume_->getAttributes(GetAttributesRequest{}, item, std::move(reply)); });
    if (!attributes.ok()) return replyError(req, attributes.error());
    struct stat st = statFor(attributes.value());
    fuse_reply_attr(req, &st, timeout_);
}

// toSet says which fields of attr hold a value. Only those are marked valid in the request, and
// they go to the volume in one call.
void FuseAdapter::setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet) {
    ItemRef item = nodes_.itemFor(ino);
    if (!item) return (void)fuse_reply_err(req, ESTALE);
    SetAttributesRequest request;
    if (toSet & FUSE_SET_ATTR_SIZE) {
        // The size is checked before the volume is called, so a refused truncation changes no
        // other attribute either. The sign needs its own test: -1 cast to unsigned is UINT64_MAX,
        // which would pass when there is no limit.
        if (attr->st_size < 0 || static_cast<uint64_t>(attr->st_size) > maximumFileSize())
            return (void)fuse_reply_err(req, EFBIG);
        request.setSize(static_cast<uint64_t>(attr->st_size));
    }
    // The mask keeps the permission, set-id and sticky bits and drops the file type, which is not
    // part of an item's mode.
    if (toSet & FUSE_SET_ATTR_MODE) request.setMode(attr->st_mode & 07777);
    if (toSet & FUSE_SET_ATTR_UID) request.setUID(attr->st_uid);
    if (toSet & FUSE_SET_ATTR_GID) request.setGID(attr->st_gid);
    // The NOW flag asks for the current time, so the value in attr is passed over and the clock
    // read here. Access and modify time each read it and may differ slightly.
    if (toSet & FUSE_SET_ATTR_ATIME) request.setAccessTime((toSet & FUSE_SET_ATTR_ATIME_NOW) ? now() : attr->st_atim);
    if (toSet & FUSE_SET_ATTR_MTIME) request.setModifyTime((toSet & FUSE_SET_ATTR_MTIME_NOW) ? now() : attr->st_mtim);
    auto attributes =
        awaitVolume<ItemAttributes>([&](auto reply) { volume_->setAttributes(request, item, std::move(reply)); });
    if (!attributes.ok()) return replyError(req, attributes.error());
    // The kernel is told the attributes the volume answered, not the ones requested, so a value
    // the volume adjusted is seen as it stands.
    struct stat st = statFor(attributes.value());
    fuse_reply_attr(req, &st, timeout_);
}

void FuseAdapter::readlink(fuse_req_t req, fuse_ino_t ino) {
    ItemRef item = nodes_.itemFor(ino);
    if (!item) return (void)fuse_reply_err(req, ESTALE);
    auto target = awaitVolume<FileName>([&](auto reply) { volume_->readSymbolicLink(item, std::move(reply)); });
    if (!target.ok()) return replyError(req, target.error());
    fuse_reply_readlink(req, target.value().bytes().c_str());
}

void FuseAdapter::mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    // Only regular files can be made this way; FIFOs, sockets and device nodes answer EPERM.
    if (!S_ISREG(mode)) return (void)fuse_reply_err(req, EPERM);
    ItemRef directory = nodes_.itemFor(parent);
    if (!directory) return (void)fuse_reply_err(req, ESTALE);
    SetAttributesRequest attributes;
    attributes.setMode(mode & 07777);
    replyCreated(req, awaitVolume<ItemAndName>([&](auto reply) {
                     volume_->createItem(FileName::fromBytes(name), ItemType::file, directory, attributes,
                                         std::move(reply));
                 }));
}

void FuseAdapter::mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    ItemRef directory = nodes_.itemFor(parent);
    if (!directory) return (void)fuse_reply_err(req, ESTALE);
    SetAttributesRequest attributes;
    attributes.setMode(mode & 07777);
    replyCreated(req, awaitVolume<ItemAndName>([&](auto reply) {
                     volume_->createItem(FileName::fromBytes(name), ItemType::directory, directory, attributes,
                                         std::move(reply));
                 }));
}

// Serves the removal of files and of directories. directoryWanted says which one was asked for,
// and a mismatch is refused with EISDIR or ENOTDIR before the volume is called.
void FuseAdapter::unlink(fuse_req_t req, fuse_ino_t parent, const char* name, bool directoryWanted) {
    ItemRef directory = nodes_.itemFor(parent);
    if (!directory) return (void)fuse_reply_err(req, ESTALE);
    FileName fileName = FileName::fromBytes(name);
    // resolve takes a pin on the node. From here to the drop below no path may return early, or
    // the pin would stay held.
    auto target = nodes_.resolve(directory, fileName, FuseNodeTable::pin);
    if (!target.ok()) return replyError(req, target.error());
    bool isDirectory = target.value().attributes.type == ItemType::directory;
    Result<void> result;
    if (isDirectory && !directoryWanted) {
        result = FSError::posix(EISDIR);
    } else if (!isDirectory && directoryWanted) {
        result = FSError::posix(ENOTDIR);
    } else {
        result = awaitVolume<void>(
            [&](auto reply) { volume_->removeItem(target.value().item, fileName, directory, std::move(reply)); });
    }
    nodes_.drop(target.value().nodeid, FuseNodeTable::pin);
    fuse_reply_err(req, result.ok() ? 0 : errnoForError(result.error()));
}

void FuseAdapter::symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
    ItemRef directory = nodes_.itemFor(parent);
    if (!directory) return (void)fuse_reply_err(req, ESTALE);
    // FUSE passes the link's target before its name, while the volume takes the name first. The
    // empty attribute set marks nothing valid, as a symlink call carries no mode.
    replyCreated(req, awaitVolume<ItemAndName>([&](auto reply) {
                     volume_->createSymbolicLink(FileName::fromBytes(name), directory, SetAttributesRequest{},
                                                 FileName::fromBytes(link), std::move(reply));
                 }));
}

void FuseAdapter::link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName) {
    ItemRef item = nodes_.itemFor(ino);
    ItemRef directory = nodes_.itemFor(newParent);
    if (!item || !directory) return (void)fuse_reply_err(req, ESTALE);
    auto linked = awaitVolume<FileName>(
        [&](auto reply) { volume_->createLink(item, FileName::fromBytes(newName), directory, std::move(reply)); });
    if (!linked.ok()) return replyError(req, linked.error());
    // The name the volume answered is looked up, not newName, since the two may differ. This also
    // takes the count that the entry reply hands to the kernel.
    auto resolved = nodes_.resolve(directory, linked.value(), FuseNodeTable::kernelLookup);
    if (!resolved.ok()) return replyError(req, resolved.error());
    replyEntry(req, resolved.value());
}

void FuseAdapter::rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
                         unsigned flags) {
    // RENAME_NOREPLACE is the one flag supported. Swapping two entries, like any other flag,
    // answers EINVAL, the usual sign that a file system lacks it.
    if (flags & RENAME_EXCHANGE) return (void)fuse_reply_err(req, EINVAL);
    if (flags & ~RENAME_NOREPLACE) return (void)fuse_reply_err(req, EINVAL);
    ItemRef sourceDirectory = nodes_.itemFor(parent);
    ItemRef destinationDirectory = nodes_.itemFor(newParent);
    if (!sourceDirectory || !destinationDirectory) return (void)fuse_reply_err(req, ESTALE);
    FileName sourceName = FileName::fromBytes(name);
    FileName destinationName = FileName::fromBytes(newName);
    // Source and target are pinned until the volume has answered. Returning early is right only
    // here, where a failed source holds no pin yet.
    auto source = nodes_.resolve(sourceDirectory, sourceName, FuseNodeTable::pin);
    if (!source.ok()) return replyError(req, source.error());
    // The target in any letter case the volume matches.
    auto target = nodes_.resolve(destinationDirectory, destinationName, FuseNodeTable::pin);
    Result<FileName> result = FSError::posix(EIO);
    ItemRef over;
    bool refused = false;
    // One node on both sides means that the new name already finds the source, as when "a" becomes
    // "A" on a volume that ignores case. Nothing is to be replaced then: over stays null, and
    // RENAME_NOREPLACE does not refuse the change.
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
        // Set also after a refusal, where it goes unused. In the accepted case it tells the volume
        // which item the rename replaces.
        over = target.value().item;
    } else if (!target.ok() && errnoForError(target.error()) != ENOENT) {
        // ENOENT is the plain case of a free name. After any other failure it is unknown whether
        // something would be overwritten, so the rename is refused with that error.
        result = target.error(), refused = true;
    }
    if (!refused) {
        result = awaitVolume<FileName>([&](auto reply) {
            volume_->renameItem(source.value().item, sourceDirectory, sourceName, destinationName, destinationDirectory,
                                over, std::move(reply));
        });
    }
    nodes_.drop(source.value().nodeid, FuseNodeTable::pin);
    // A failed target holds no pin. When both names gave one node, it was pinned twice and is
    // dropped twice.
    if (target.ok()) nodes_.drop(target.value().nodeid, FuseNodeTable::pin);
    fuse_reply_err(req, result.ok() ? 0 : errnoForError(result.error()));
}

void FuseAdapter::open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    // The mount is read-only: the kernel refuses every write open itself.
    if (withoutOpens_) return (void)fuse_reply_err(req, ENOSYS);
    files_.open(req, ino, fi);
}

void FuseAdapter::create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    ItemRef directory = nodes_.itemFor(parent);
    if (!directory) return (void)fuse_reply_err(req, ESTALE);
    SetAttributesRequest attributes;
    attributes.setMode(mode & 07777);
    auto created = awaitVolume<ItemAndName>([&](auto reply) {
        volume_->createItem(FileName::fromBytes(name), ItemType::file, directory, attributes, std::move(reply));
    });
    if (!created.ok()) return replyError(req, created.error());
    auto resolved = nodes_.registerCreated(created.value().item);
    if (!resolved.ok()) return replyError(req, resolved.error());
    // The reply must carry the entry and an open handle together, so openCreated sends it in place
    // of replyEntry.
    files_.openCreated(req, resolved.value(), fi, timeout_);
}

void FuseAdapter::read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    // A file the kernel opened itself has no handle: its node names the item.
    ItemRef item = fi->fh ? FuseFileHandles::itemOf(fi) : nodes_.itemFor(ino);
    if (!item) return (void)fuse_reply_err(req, ESTALE);
    reads_.read(req, ino, item, size, off);
}

void FuseAdapter::write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info*) {
    auto* io = volume_->readWriteOperations();
    if (!io) return (void)fuse_reply_err(req, ENOSYS);
    ItemRef item = nodes_.itemFor(ino);
    if (!item) return (void)fuse_reply_err(req, ESTALE);
    // The offset is compared first so that the subtraction cannot wrap, as off + size could. With
    // a limit of 4294967295, a write at 4294967290 may hold 5 bytes; 6 answer EFBIG, and nothing
    // is written.
    if (off < 0 || static_cast<uint64_t>(off) > maximumFileSize() ||
        size > maximumFileSize() - static_cast<uint64_t>(off))
        return (void)fuse_reply_err(req, EFBIG);
    // The span points into libfuse's buffer, which is valid only during this call, so the volume
    // must be done with it when it replies.
    std::span<const uint8_t> contents(reinterpret_cast<const uint8_t*>(buf), size);
    auto count = awaitVolume<size_t>([&](auto reply) { io->write(contents, item, off, std::move(reply)); });
    if (!count.ok()) return replyError(req, count.error());
    // A count below size goes out as it is, and the kernel sees a short write.
    fuse_reply_write(req, count.value());
}

void FuseAdapter::release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    // Nothing was opened here for this file, so there is neither a handle to close nor a stream to
    // drop.
    if (!fi->fh) return (void)fuse_reply_err(req, 0);
    reads_.dropStream(ino);
    files_.release(fi);
    fuse_reply_err(req, 0);
}

void FuseAdapter::fsync(fuse_req_t req, fuse_ino_t, int datasync) {
    // The wait flag is always set, since fsync may not return before the data is stored; a
    // data-only request gives 1 | 2 = 3. synchronize takes no item, so a sync of one file reaches
    // the whole volume.
    SyncFlags flags = kSyncFlagWait | (datasync ? kSyncFlagDataOnly : 0);
    auto result = awaitVolume<void>([&](auto reply) { volume_->synchronize(flags, std::move(reply)); });
    fuse_reply_err(req, result.ok() ? 0 : errnoForError(result.error()));
}

void FuseAdapter::opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { listing_.opendir(req, ino, fi); }

void FuseAdapter::readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    listing_.readdir(req, ino, size, off, fi);
}

void FuseAdapter::readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    listing_.readdirplus(req, ino, size, off, fi);
}

void FuseAdapter::releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    listing_.releasedir(fi);
    fuse_reply_err(req, 0);
}

void FuseAdapter::statfs(fuse_req_t req, fuse_ino_t) {
    StatFSResult stats = volume_->volumeStatistics();
    struct statvfs st {};
    // f_bsize is the preferred transfer size and f_frsize the unit of the block counts: 1000
    // blocks of 4096 make 4096000 bytes whatever ioSize says. The fallback of 512 keeps the unit
    // from being zero, which would make every size computed from it zero.
    st.f_bsize = stats.ioSize ? stats.ioSize : stats.blockSize;
    st.f_frsize = stats.blockSize ? stats.blockSize : 512;
    st.f_blocks = stats.totalBlocks;
    st.f_bfree = stats.freeBlocks;
    st.f_bavail = stats.availableBlocks;
    st.f_files = stats.totalFiles;
    st.f_ffree = stats.freeFiles;
    // The volume gives one count of free files, so privileged and ordinary users are told the same
    // number.
    st.f_favail = stats.freeFiles;
    st.f_namemax = static_cast<unsigned long>(volume_->maximumNameLength());
    fuse_reply_statfs(req, &st);
}

// Follows the two-step protocol of getxattr and listxattr: size 0 asks only for the length, and a
// buffer that is too small answers ERANGE. For a value of 10 bytes, size 0 answers 10, size 8
// fails and size 16 receives the 10 bytes.
void FuseAdapter::replyXattrBytes(fuse_req_t req, const std::string& bytes, size_t size) {
    if (size == 0) return (void)fuse_reply_xattr(req, bytes.size());
    if (bytes.size() > size) return (void)fuse_reply_err(req, ERANGE);
    fuse_reply_buf(req, bytes.data(), bytes.size());
}

void FuseAdapter::getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    auto* xattrs = volume_->xattrOperations();
    // The kernel takes ENOSYS as a lasting answer: it stops sending this request and reports the
    // operation as unsupported.
    if (!xattrs) return (void)fuse_reply_err(req, ENOSYS);
    ItemRef item = nodes_.itemFor(ino);
    if (!item) return (void)fuse_reply_err(req, ESTALE);
    auto value = awaitVolume<std::string>(
        [&](auto reply) { xattrs->getXattr(FileName::fromBytes(name), item, std::move(reply)); });
    if (!value.ok()) return replyError(req, value.error());
    replyXattrBytes(req, value.value(), size);
}

void FuseAdapter::listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    auto* xattrs = volume_->xattrOperations();
    if (!xattrs) return (void)fuse_reply_err(req, ENOSYS);
    ItemRef item = nodes_.itemFor(ino);
    if (!item) return (void)fuse_reply_err(req, ESTALE);
    auto names = awaitVolume<std::vector<FileName>>([&](auto reply) { xattrs->listXattrs(item, std::move(reply)); });
    if (!names.ok()) return replyError(req, names.error());
    // Each name ends with its NUL.
    std::string list;
    // "user.a" and "user.b" make 14 bytes, the two NULs included, and that is the length a call
    // with size 0 is told.
    for (const FileName& name : names.value()) list.append(name.bytes()).push_back('\0');
    replyXattrBytes(req, list, size);
}

Result<void> FuseAdapter::shutDown() {
    // Comes before the check for an earlier shutdown, so it runs on each call and must bear being
    // repeated.
    reads_.finish();
    {
        std::lock_guard lock(mutex_);
        // The first caller sets the flag and does the work. A later one returns at once with the
        // stored result, or with success while the first is still unmounting.
        if (shutDown_) return unmountResult_.value_or(Result<void>());
        shutDown_ = true;
    }
    // The kernel sends no release or forget for what it held at unmount.
    files_.closeAll();
    // Handles and nodes both work with volume_, so they are let go before it is unmounted.
    nodes_.dropAll();
    // The lock is not held while the volume unmounts, so hasShutDown and a second shutDown do not
    // wait for it.
    auto result = awaitVolume<void>([&](auto reply) { volume_->unmount(std::move(reply)); });
    std::lock_guard lock(mutex_);
    unmountResult_ = result;
    return result;
}

size_t FuseAdapter::trackedItemCount() const { return nodes_.trackedItemCount(); }

uint64_t FuseAdapter::lookupCount(ItemIdentifier id) const { return nodes_.lookupCount(id); }

unsigned long FuseAdapter::reclaimCount() const { return nodes_.reclaimCount(); }

// True as soon as the first shutDown has begun; it does not tell whether the unmount has finished
// or succeeded.
bool FuseAdapter::hasShutDown() const {
    std::lock_guard lock(mutex_);
    return shutDown_;
}

}  // namespace tessarine::fskit
