// Attributes and file contents.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "fsextension/volume_operation.h"

namespace tessarine::fsextension {

using namespace fskit;

namespace {

// The test is written as not greater than zero so that NaN, zero and negative values alike give
// the epoch. For 12.5 seconds the floor is 12 and the remaining 0.5 becomes 500000000 nanoseconds.
timespec timespecOf(double seconds) {
    if (!(seconds > 0)) return timespec{0, 0};
    double whole = std::floor(seconds);
    return timespec{time_t(whole), long((seconds - whole) * 1e9)};
}

// A double holds a present-day time to about a quarter of a microsecond, so nanoseconds do not
// come back exactly after a trip through this and timespecOf.
double secondsOf(timespec t) { return double(t.tv_sec) + double(t.tv_nsec) / 1e9; }

// Serves the log line of applyAttributes: 420 is printed as 644. A 32-bit value needs at most 11
// octal digits, so the text and its terminator fit in the buffer.
std::string octal(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%o", value);
    return text;
}

}  // namespace

// Turns a directory entry into the attributes asked for. Without an entry, as for the root, the
// size is 0 and the times are the mount date. It takes the state lock itself, and that mutex is
// not recursive, so a caller must not hold it.
ItemAttributes TessarineVolume::attributesOf(const TessarineItem& item, const std::string& path, ItemType type,
                                             const std::optional<StorageEntry>& entry,
                                             const GetAttributesRequest* request) {
    // A null request means that everything is wanted; setAttributes relies on this for its reply.
    auto wanted = [&](uint64_t a) { return !request || request->isAttributeWanted(a); };
    // The entry, freshly read from the storage, outweighs the type the caller passed, which counts
    // only when there is no entry.
    bool directory = entry ? entry->isDirectory() : type == ItemType::directory;
    ItemAttributes a;
    if (wanted(kAttributeType)) a.setType(directory ? ItemType::directory : ItemType::file);
    uint32_t mode = directory ? 0755 : (entry && entry->isReadOnly() ? 0444 : 0644);
    uint32_t uid = ::getuid(), gid = ::getgid();
    {
        std::lock_guard lock(stateLock_);
        // Served for another user: theirs alone, as a desktop's removable-disk mount.
        if (ownerUID_) mode &= 0700;
        uid = ownerUID_.value_or(uid);
        gid = ownerGID_.value_or(gid);
    }
    if (wanted(kAttributeMode)) a.setMode(mode);
    if (wanted(kAttributeLinkCount)) a.setLinkCount(1);
    if (wanted(kAttributeUID)) a.setUID(uid);
    if (wanted(kAttributeGID)) a.setGID(gid);
    if (wanted(kAttributeFlags)) a.setFlags(entry && entry->isHidden() ? kHiddenFileFlag : 0);
    uint64_t size = (directory || !entry) ? 0 : entry->size;
    if (wanted(kAttributeSize)) a.setSize(size);
    // Rounds up to whole 4096-byte units: 0 stays 0, 1 and 4096 give 4096, and 4097 gives 8192.
    if (wanted(kAttributeAllocSize)) a.setAllocSize((size + 4095) / 4096 * 4096);
    if (wanted(kAttributeFileID)) a.setFileID(item.id);
    if (wanted(kAttributeParentID)) {
        if (path == "/") {
            a.setParentID(kParentOfRootIdentifier);
        } else {
            std::lock_guard lock(stateLock_);
            // The registry may be read only under the lock. It answers 0 when it holds no number
            // for the parent's path, and that 0 is passed on as it is.
            a.setParentID(identifierForPath(parentPath(path)));
        }
    }
    double mount = std::chrono::duration<double>(mountDate_.time_since_epoch()).count();
    double accessed = entry ? unixSeconds(entry->accessed) : mount;
    double modified = entry ? unixSeconds(entry->modified) : mount;
    double created = entry ? unixSeconds(entry->created) : mount;
    if (wanted(kAttributeAccessTime)) a.setAccessTime(timespecOf(accessed));
    if (wanted(kAttributeModifyTime)) a.setModifyTime(timespecOf(modified));
    // The modification time stands in for the change time, so a change that leaves the
    // modification time alone does not show here.
    if (wanted(kAttributeChangeTime)) a.setChangeTime(timespecOf(modified));
    if (wanted(kAttributeBirthTime)) a.setBirthTime(timespecOf(created));
    return a;
}

// Reads the entry by path, then lays over it what the storage's directory may not show yet:
// metadata waiting for the last close and the size known to the open handle. Getting and setting
// attributes both answer through here. The state lock must be free on entry.
ItemAttributes TessarineVolume::currentAttributes(const TessarineItemRef& item, const GetAttributesRequest* request) {
    std::string path = pathOf(*item);
    if (path == "/") return attributesOf(*item, path, ItemType::directory, std::nullopt, request);
    auto session = requireSession();
    auto entry = session->stat(path);
    if (!entry) throwPOSIX(ENOENT);
    if (entry->isDamaged()) throwPOSIX(EIO);
    {
        std::lock_guard lock(stateLock_);
        item->type = entry->isDirectory() ? ItemType::directory : ItemType::file;
        // applyAttributes keeps the times and flags of an item in use here instead of writing
        // them, so stat still gives the old values. The size is left out because the handle below
        // knows it better.
        if (item->pendingMetadata) {
            entry->modified = item->pendingMetadata->modified;
            entry->accessed = item->pendingMetadata->accessed;
            entry->created = item->pendingMetadata->created;
            entry->attributes = item->pendingMetadata->attributes;
        }
        // Uses the member session_ under the lock, not the copy taken above, since the session may
        // have been closed after the copy was made. If the engine cannot tell the size, the one
        // from stat stands.
        if (item->handle && session_) {
            try {
                entry->size = session_->fileSize(*item->handle);
            } catch (const std::exception&) {
            }
        }
    }
    return attributesOf(*item, path, entry->isDirectory() ? ItemType::directory : ItemType::file, entry, request);
}

// Applies the size first and then the times and the hidden flag. Mode, user and group are accepted
// but go no further than the log line, and a request for the root returns at once without effect.
void TessarineVolume::applyAttributes(const SetAttributesRequest& request, const TessarineItemRef& item) {
    std::string path = pathOf(*item);
    if (path == "/") return;
    auto session = requireSession();
    auto entry = session->stat(path);
    if (!entry) throwPOSIX(ENOENT);
    std::string parts;
    auto part = [&](const std::string& p) { parts += (parts.empty() ? "" : " ") + p; };
    if (request.isValid(kAttributeSize)) part("size=" + std::to_string(request.size));
    if (request.isValid(kAttributeMode)) part("mode=" + octal(request.mode));
    if (request.isValid(kAttributeUID)) part("uid");
    if (request.isValid(kAttributeGID)) part("gid");
    if (request.isValid(kAttributeFlags)) part("flags=" + std::to_string(request.flags));
    if (request.isValid(kAttributeModifyTime)) part("mtime");
    if (request.isValid(kAttributeAccessTime)) part("atime");
    if (request.isValid(kAttributeBirthTime)) part("btime");
    int64_t openCount;
    {
        std::lock_guard lock(stateLock_);
        openCount = item->openCount;
    }
    debugLog("setAttributes " + path + " [" + parts + "] current size " + std::to_string(entry->size) + " open " +
             std::to_string(openCount));
    if (request.isValid(kAttributeSize)) {
        if (entry->isDirectory()) throwPOSIX(EISDIR);
        // The entry's size can lag behind writes made through an open handle. Were the entry to
        // say 0 while 5000 bytes are written, growing to 6000 from the entry's size would put
        // zeros over those 5000 bytes; from the live size only the last 1000 are filled.
        uint64_t live = liveSize(item);
        debugLog("resize " + path + ": live size " + std::to_string(live) + " (dir entry " +
                 std::to_string(entry->size) + ") -> " + std::to_string(request.size));
        resize(item, live, request.size);
        // The resize has changed the file's entry, and setStat below hands over a whole entry, so
        // the times and flags must be laid over a fresh one.
        entry = session->stat(path);
        if (!entry) throwPOSIX(ENOENT);
    }
    // Times and flags of a directory are accepted without being stored. A size was already refused
    // above with EISDIR.
    if (entry->isDirectory()) return;
    bool changed = false;
    if (request.isValid(kAttributeModifyTime)) {
        entry->modified = storageDateFromUnixSeconds(secondsOf(request.modifyTime));
        changed = true;
    }
    if (request.isValid(kAttributeAccessTime)) {
        entry->accessed = storageDateFromUnixSeconds(secondsOf(request.accessTime));
        changed = true;
    }
    if (request.isValid(kAttributeBirthTime)) {
        entry->created = storageDateFromUnixSeconds(secondsOf(request.birthTime));
        changed = true;
    }
    if (request.isValid(kAttributeFlags)) {
        // Only the hidden bit is set or cleared; the entry's other attributes pass through
        // unchanged.
        auto attributes = (request.flags & kHiddenFileFlag)
                              ? entry->attributes | StorageEntry::Attributes::hidden()
                              : entry->attributes.subtracting(StorageEntry::Attributes::hidden());
        if (request.flags & kImmutableFileFlag)
            debugLog("setAttributes " + path +
                     ": UF_IMMUTABLE ignored (the engine cannot clear the read-only attribute)");
        // Setting the flags to what they already are does not count as a change, so it alone
        // causes no write to the storage.
        if (attributes != entry->attributes) {
            entry->attributes = attributes;
            changed = true;
        }
    }
    if (!changed) return;
    {
        std::unique_lock lock(stateLock_);
        // While the item has a handle or an open, the whole entry is parked in pendingMetadata.
        // currentAttributes shows the parked values meanwhile, and applyDeferredMetadata writes
        // them at the last close.
        if (item->handle || item->openCount > 0) {
            item->pendingMetadata = *entry;
            lock.unlock();
            debugLog("setStat " + path + " deferred until close");
            return;
        }
    }
    // A refusal by the engine is logged and does not fail the request. The caller still learns the
    // outcome, because setAttributes replies with attributes read anew from the storage.
    try {
        session->setStat(path, *entry);
    } catch (const Error& error) {
        debugLog("setStat " + path + " failed: " + error.description());
    }
}

void TessarineVolume::getAttributes(const GetAttributesRequest& request, const ItemRef& itemRef,
                                    Reply<ItemAttributes> reply) {
    auto item = asTessarineItem(itemRef);
    if (!item) return reply.fail(EINVAL);
    // The layer asks for attributes this volume never sets (whether the
    // kernel may cache an item's data) when it opens: nothing to read.
    constexpr uint64_t kAnswered = kAllItemAttributes & ~kAttributeInhibitKernelOffloadedIO;
    if ((request.wantedAttributes & kAnswered) == 0) return reply(ItemAttributes{});
    runOperation(*this, reply, "getAttributes ", pathOf(*item), [&] { reply(currentAttributes(item, &request)); });
}

void TessarineVolume::setAttributes(const SetAttributesRequest& request, const ItemRef& itemRef,
                                    Reply<ItemAttributes> reply) {
    auto item = asTessarineItem(itemRef);
    if (!item) return reply.fail(EINVAL);
    // Replies with all attributes as they are after the change, not with an echo of the request,
    // so anything that was ignored is visible to the caller.
    runOperation(*this, reply, "setAttributes ", pathOf(*item), [&] {
        applyAttributes(request, item);
        reply(currentAttributes(item, nullptr));
    });
}

// File handles. The opens of an item share one engine handle. The volume
// keeps at most kMaxEngineHandles of them open and closes the least recently
// used idle one to make room, so that its users may open any number of files;
// an item whose handle went is reopened by its current path when used again.

void TessarineVolume::noteCloseFailure(const Error& error) {
    // Keeps the first failure and drops later ones. It stores a copy because the reference belongs
    // to the exception being handled and ends with it. The caller holds the state lock.
    if (!fileCloseFailure_) fileCloseFailure_ = error.copy();
}

// Both notes the failure for synchronisation and throws it on, so a caller may swallow the
// exception without losing the error. It reads session_, hence the state lock must be held; with
// no session there is nothing to close.
void TessarineVolume::closeEngineHandle(StorageFileHandle handle) {
    if (!session_) return;
    try {
        session_->closeFile(handle);
    } catch (const Error& error) {
        noteCloseFailure(error);
        throw;
    }
}

// The item must have a handle, as it is read unchecked. Erasing the holder drops one shared
// reference, so the caller must keep the item alive by another, as makeHandleRoom does with
// idlest. Afterwards the returned value is the item's sole trace of that handle.
StorageFileHandle TessarineVolume::detachHandle(TessarineItem& item) {
    StorageFileHandle handle = *item.handle;
    item.handle.reset();
    std::erase_if(handleHolders_, [&](const TessarineItemRef& held) { return held.get() == &item; });
    return handle;
}

// Detaches before closing, so that a close that throws leaves the item without a handle and the
// next use opens a new one instead of reusing the failed one.
void TessarineVolume::closeHandle(TessarineItem& item) {
    if (!item.handle) return;
    StorageFileHandle handle = detachHandle(item);
    // A call still reads or writes through it: the last such call closes it.
    if (item.handleUses > 0) {
        // handleUses keeps counting the calls on the old handle. If the item gets a new handle
        // meanwhile, the same count covers both, and the retired one is closed when the count
        // reaches zero.
        item.retiredHandles.push_back(handle);
        return;
    }
    closeEngineHandle(handle);
}

void TessarineVolume::keepReadHandle(const TessarineItemRef& item, StorageFileHandle opened,
                                     std::vector<StorageFileHandle>& closeLater) {
    // Another read opened one meanwhile, or every kept handle is in a call.
    if (item->handle || !makeHandleRoom(&closeLater)) {
        closeLater.push_back(opened);
        return;
    }
    item->handle = opened;
    // Opened for reading, so acquireHandle would replace it for a writer. No use is counted, which
    // makes the handle idle from the start and open to being closed for room.
    item->handleWritable = false;
    item->handleLastUse = ++handleClock_;
    handleHolders_.push_back(item);
}

// Each round takes one holder off the list, so the loop ends. With 48 held, one is given up,
// leaving 47 and room for the next. Needs the state lock.
bool TessarineVolume::makeHandleRoom(std::vector<StorageFileHandle>* closeLater) {
    while (handleHolders_.size() >= kMaxEngineHandles) {
        TessarineItemRef idlest;
        // handleClock_ grows with every use, so the smallest stamp marks the handle unused for
        // longest. Handles inside a call are passed over, since closing them would pull them from
        // under a running read or write.
        for (auto& held : handleHolders_)
            if (held->handleUses == 0 && (!idlest || held->handleLastUse < idlest->handleLastUse)) idlest = held;
        if (!idlest) {
            if (closeLater) return false;
            throwPOSIX(ENFILE);
        }
        if (closeLater) {
            // Detached while the lock is held, so no other call can pick up the handle before the
            // caller closes it.
            closeLater->push_back(detachHandle(*idlest));
            continue;
        }
        // The close flushes what was written through it; a failure waits for synchronisation.
        try {
            closeHandle(*idlest);
        } catch (const Error& error) {
            debugLog("closing the idle handle of " + idlest->path + " failed: " + error.description());
        }
    }
    return true;
}

// Every successful call must be matched by releaseHandle, and both need the state lock. If opening
// throws, no use has been counted and the item has no handle, so there must be no release.
StorageFileHandle TessarineVolume::acquireHandle(const TessarineItemRef& item, VolumeSession& session, bool writable) {
    // A read-only handle cannot serve a writer, so it is closed, or retired if a read is still
    // using it, and a writable one is opened below. The reverse case needs nothing: a writable
    // handle also serves reads.
    if (item->handle && writable && !item->handleWritable) closeHandle(*item);
    if (!item->handle) {
        // Room is made before opening, so the kept handles do not go over the limit even for a
        // moment.
        makeHandleRoom();
        // When an item open for writing has lost its idle handle, even a read reopens it writable.
        // Otherwise the next write would have to close and open it once more.
        const bool asWritable = writable || item->openedWritable;
        item->handle = session.openFile(item->path, asWritable);
        item->handleWritable = asWritable;
        handleHolders_.push_back(item);
    }
    item->handleLastUse = ++handleClock_;
    ++item->handleUses;
    return *item->handle;
}

// Ending the last use does not close the item's current handle, which stays idle for later calls.
// What is closed is the handles that were replaced or dropped during those calls.
void TessarineVolume::releaseHandle(TessarineItem& item) {
    if (--item.handleUses > 0) return;
    auto retired = std::move(item.retiredHandles);
    item.retiredHandles.clear();
    for (StorageFileHandle handle : retired) {
        try {
            closeEngineHandle(handle);
        } catch (const Error&) {
            // Noted for synchronisation.
        }
    }
}

// Takes a handle under the lock, runs body without it, then locks again to give the handle back,
// so slow transfers do not hold up other calls. The caller must not hold the lock. The body has to
// return a value, because the result goes into an optional, which cannot hold void; this is why
// the bodies in resize return 0.
template <class Body>
auto TessarineVolume::withFileHandle(const TessarineItemRef& item, bool writable, Body&& body) {
    auto session = requireSession();
    StorageFileHandle handle;
    bool temporary = false;
    {
        std::lock_guard lock(stateLock_);
        // An item nobody opened gets a handle for this call alone, but on a
        // read-only volume, whose files the kernel reads without opening them,
        // it keeps one among the idle handles: the next read is spared the
        // walk to the file and the seek from its start.
        temporary = !item->handle && item->openCount < 1 && !readOnly_;
        // The item's path is read under the lock because a rename may change it. A temporary
        // handle does not enter handleHolders_, so it is not among those makeHandleRoom counts or
        // closes, and it must be closed below.
        handle = temporary ? session->openFile(item->path, writable) : acquireHandle(item, *session, writable);
    }
    std::optional<decltype(body(*session, handle))> result;
    std::exception_ptr failure;
    try {
        result.emplace(body(*session, handle));
    } catch (...) {
        // Held back rather than thrown at once, because the handle or its use count must be given
        // back first.
        failure = std::current_exception();
    }
    {
        std::lock_guard lock(stateLock_);
        if (!temporary) {
            releaseHandle(*item);
        } else {
            try {
                session->closeFile(handle);
            } catch (const Error& error) {
                noteCloseFailure(error);
                // The body's own failure takes precedence. A failed close alone also fails the
                // call, since written data may reach the storage only at the close.
                if (!failure) failure = std::current_exception();
            }
        }
    }
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

// Works through all items even when some closes fail; the first failure is noted and the rest goes
// on. The list is moved out first, leaving no holder behind. The caller holds the state lock.
void TessarineVolume::closeEveryHandle() {
    auto holders = std::move(handleHolders_);
    handleHolders_.clear();
    for (auto& item : holders) {
        if (session_ && item->handle) {
            try {
                session_->closeFile(*item->handle);
            } catch (const Error& error) {
                noteCloseFailure(error);
            }
        }
        item->handle.reset();
    }
    for (auto& [id, item] : liveItems_) {
        item->openCount = 0;
        item->openedWritable = false;
    }
    // Runs after the handles above are closed, so the hidden files are no longer held by them when
    // they are removed. Without a session the files cannot be removed and stay in the storage.
    for (auto& item : movedAside_) {
        item->openCount = 0;
        if (!session_) continue;
        try {
            session_->remove(item->path);
        } catch (const Error& error) {
            debugLog("could not delete " + item->path + ", moved aside while open: " + error.description());
        }
    }
    movedAside_.clear();
}

// From here on the item's handle is reopened by the hidden path, and the unlinked mark tells
// closeItem to delete the file. The list's shared reference keeps the item alive until then. The
// caller holds the state lock.
void TessarineVolume::markMovedAside(const TessarineItemRef& item, const std::string& asidePath) {
    item->path = asidePath;
    // Takes what follows the last slash: "/a" gives "a". With no slash the position wraps to 0 and
    // the whole text is the name.
    item->name = asidePath.substr(asidePath.find_last_of('/') + 1);
    item->unlinked = true;
    movedAside_.push_back(item);
}

void TessarineVolume::deleteMovedAside(const TessarineItemRef& item) {
    std::shared_ptr<VolumeSession> session;
    std::string path;
    {
        std::lock_guard lock(stateLock_);
        // Taking the item off the list under the lock claims the deletion: a second caller finds
        // nothing and returns, so the file is removed once. The removal itself runs without the
        // lock.
        auto found = std::find(movedAside_.begin(), movedAside_.end(), item);
        if (found == movedAside_.end()) return;
        movedAside_.erase(found);
        // Metadata waiting for the last close has no purpose once the file is to be deleted.
        item->pendingMetadata.reset();
        session = session_;
        path = item->path;
    }
    if (!session) return;
    try {
        session->remove(path);
        debugLog("deleted " + path + " at its last close");
    } catch (const Error& error) {
        debugLog("could not delete " + path + " at its last close: " + error.description());
    }
}

// Prefers the handle's size, which includes writes the directory entry may not show yet, and falls
// back to stat when there is no handle or the engine fails to answer. The lock is held during the
// question so that the handle cannot be closed meanwhile.
uint64_t TessarineVolume::liveSize(const TessarineItemRef& item) {
    auto session = requireSession();
    std::string path;
    {
        std::lock_guard lock(stateLock_);
        path = item->path;
        if (item->handle) {
            try {
                return session->fileSize(*item->handle);
            } catch (const std::exception&) {
            }
        }
    }
    auto entry = session->stat(path);
    if (!entry) throwPOSIX(ENOENT);
    return entry->size;
}

// Takes three ways: emptying truncates by path, shrinking moves the end through a writable handle,
// and growing writes zeros from the old end. The from value must be the live size, as growth
// starts writing there.
void TessarineVolume::resize(const TessarineItemRef& item, uint64_t from, uint64_t to) {
    if (to == from) return;
    if (to == 0) {
        auto session = requireSession();
        std::optional<bool> reopen;
        std::string path;
        {
            std::lock_guard lock(stateLock_);
            path = item->path;
            if (item->handle) {
                // Three states: empty means there was no handle and none is reopened, while true
                // or false remembers whether the closed one was writable.
                reopen = item->handleWritable;
                closeHandle(*item);
            }
        }
        std::exception_ptr failure;
        try {
            session->truncateFile(path);
        } catch (...) {
            failure = std::current_exception();
        }
        // Done even when the truncation failed, so that the item gets its handle back either way.
        // A failed reopening is ignored because the next use opens the file by its path again.
        // Acquiring and releasing at once leaves the handle idle.
        if (reopen) {
            std::lock_guard lock(stateLock_);
            try {
                acquireHandle(item, *session, *reopen);
                releaseHandle(*item);
            } catch (const std::exception&) {
            }
        }
        if (failure) std::rethrow_exception(failure);
        return;
    }
    if (to < from) {
        // The limit is on the size that remains, not on the bytes cut off: shrinking to 67108864
        // passes, to 67108865 fails with ENOTSUP.
        if (to > kInMemoryShrinkLimit) {
            debugLog("shrink of " + pathOf(*item) + " to " + std::to_string(to) + " bytes exceeds the " +
                     std::to_string(kInMemoryShrinkLimit) + "-byte in-memory limit");
            throwPOSIX(ENOTSUP);
        }
        // The engine moves the file's end: the bytes that stay never leave the storage.
        withFileHandle(item, true, [&](VolumeSession& session, StorageFileHandle handle) {
            session.resizeFile(handle, to);
            return 0;
        });
        return;
    }
    withFileHandle(item, true, [&](VolumeSession& session, StorageFileHandle handle) {
        // The buffer is no larger than the growth: 100 to 1100 uses one block of 1000 bytes, while
        // 0 to 2621440 writes 1048576 twice and then 524288.
        std::vector<uint8_t> chunk(std::min<uint64_t>(to - from, kZeroChunk), 0);
        uint64_t position = from;
        while (position < to) {
            int64_t asked = int64_t(std::min<uint64_t>(chunk.size(), to - position));
            int64_t written = session.write(handle, position, chunk.data(), asked);
            // A short write ends the growth with an error. Without this check a write of 0 bytes
            // would repeat forever. Zeros written before the failure stay in the file.
            if (written < asked) throwPOSIX(EIO);
            position += uint64_t(written);
        }
        return 0;
    });
}

void TessarineVolume::applyDeferredMetadata(const TessarineItemRef& item) {
    std::optional<StorageEntry> pending;
    std::shared_ptr<VolumeSession> session;
    std::string path;
    {
        std::lock_guard lock(stateLock_);
        pending = std::move(item->pendingMetadata);
        // Moving from an optional leaves it holding a moved-from value, not empty, so the reset is
        // needed; without it currentAttributes would still find pending metadata.
        item->pendingMetadata.reset();
        session = session_;
        path = item->path;
    }
    if (!pending || !session) return;
    // The parked entry dates from the time of the request. If the file had 100 bytes then and has
    // 5000 now, writing it unchanged would bring back the old size, so name and size come from the
    // present entry.
    if (auto entry = session->stat(path)) {
        pending->name = entry->name;
        pending->size = entry->size;
    }
    try {
        session->setStat(path, *pending);
        debugLog("applied deferred metadata to " + path);
    } catch (const Error& error) {
        debugLog("deferred setStat " + path + " failed: " + error.description());
    }
}

void TessarineVolume::openItem(const ItemRef& itemRef, OpenModes modes, Reply<> reply) {
    auto item = asTessarineItem(itemRef);
    if (!item) return reply.fail(EINVAL);
    std::string path = pathOf(*item);
    if (path == "/" || itemTypeOf(*item) == ItemType::directory) return reply();
    runOperation(*this, reply, "open ", path, [&] {
        auto session = requireSession();
        bool writable = (modes & kOpenModeWrite) != 0;
        int64_t count;
        {
            std::lock_guard lock(stateLock_);
            // Opens the handle now so that a failure is reported to the open itself, then leaves
            // it idle. The count is raised after that, so a failed open is not counted.
            acquireHandle(item, *session, writable);
            releaseHandle(*item);
            count = ++item->openCount;
            // Once set, this stays through later read-only opens until the last close, because the
            // opens share one handle.
            item->openedWritable = item->openedWritable || writable;
        }
        debugLog("open " + path + " writable " + (writable ? "true" : "false") + " -> count " + std::to_string(count));
        reply();
    });
}

void TessarineVolume::closeItem(const ItemRef& itemRef, OpenModes, Reply<> reply) {
    auto item = asTessarineItem(itemRef);
    if (!item) return reply.fail(EINVAL);
    std::string path = pathOf(*item);
    if (path == "/" || itemTypeOf(*item) == ItemType::directory) return reply();
    runOperation(*this, reply, "close ", path, [&] {
        int64_t count;
        bool last = false;
        bool unlinked = false;
        std::exception_ptr failure;
        {
            std::lock_guard lock(stateLock_);
            // Counts down one per close and stops at zero: 2 gives 1, while 1 and 0 both give 0. A
            // close that finds 0 therefore also goes through the work of a last close.
            item->openCount = item->openCount - 1 < 1 ? 0 : item->openCount - 1;
            count = item->openCount;
            if (count == 0) {
                last = true;
                unlinked = item->unlinked;
                item->openedWritable = false;
                try {
                    closeHandle(*item);
                } catch (...) {
                    // Kept until the end so that a file moved aside is still deleted when closing
                    // its handle fails.
                    failure = std::current_exception();
                }
            }
        }
        // Both helpers take the state lock themselves, so they run after it is released. Deferred
        // metadata is written after the handle is closed, and not at all when that close failed.
        if (last && unlinked) {
            deleteMovedAside(item);
        } else if (last && !failure) {
            applyDeferredMetadata(item);
        }
        if (failure) std::rethrow_exception(failure);
        debugLog("close " + path + " -> count " + std::to_string(count));
        reply();
    });
}

std::optional<int64_t> TessarineVolume::readWithoutHandle(const TessarineItemRef& item, uint64_t offset, void* buffer,
                                                          int64_t length) {
    // An empty read is left to the handle path, which still opens the file, so a file that cannot
    // be opened is reported.
    if (length == 0) return std::nullopt;
    std::shared_ptr<VolumeSession> session;
    std::string path;
    {
        // A read through a handle, or with no session (which the handle's
        // path reports), takes the lock this once here.
        std::lock_guard lock(stateLock_);
        if (!readOnly_ || item->handle || !session_) return std::nullopt;
        session = session_;
        path = item->path;
    }
    // No path moves on a read-only volume: the engine's walk to the file runs
    // without the lock every call of the volume takes.
    VolumeSession::FirstRead first = session->readFirst(path, offset, buffer, length);
    // With no handle returned, the engine has finished the read and its count is the answer. With
    // one, the handle is offered to the item, and the empty result sends the caller on to read
    // through withFileHandle.
    if (!first.opened) return first.count;
    std::vector<StorageFileHandle> closeLater;
    {
        std::lock_guard lock(stateLock_);
        keepReadHandle(item, *first.opened, closeLater);
    }
    // Closing runs without the lock, which is taken again just to note a failure. A failed close
    // here does not fail the read, as it concerns another or a surplus handle.
    for (StorageFileHandle handle : closeLater) {
        try {
            session->closeFile(handle);
        } catch (const Error& error) {
            std::lock_guard lock(stateLock_);
            noteCloseFailure(error);
        }
    }
    return std::nullopt;
}

void TessarineVolume::read(const ItemRef& itemRef, off_t offset, size_t length, MutableFileDataBuffer& buffer,
                           Reply<size_t> reply) {
    auto item = asTessarineItem(itemRef);
    if (!item) return reply.fail(EINVAL);
    std::string path = pathOf(*item);
    std::string range = path + " @" + std::to_string(offset) + "+" + std::to_string(length);
    runOperation(*this, reply, "read ", range, [&] {
        // Checked before the casts below, where a negative offset would turn into a huge unsigned
        // one.
        if (offset < 0) throwPOSIX(EINVAL);
        // Never asks for more than the buffer holds: a length of 65536 with a buffer of 4096 reads
        // 4096.
        const size_t asked = std::min(length, buffer.length());
        if (auto count = readWithoutHandle(item, uint64_t(offset), buffer.data(), int64_t(asked))) {
            debugLog("fs read " + range + " -> " + std::to_string(*count));
            reply(size_t(*count));
            return;
        }
        int64_t count = withFileHandle(item, false, [&](VolumeSession& session, StorageFileHandle handle) -> int64_t {
            if (asked == 0) return 0;
            return session.read(handle, uint64_t(offset), buffer.data(), int64_t(asked));
        });
        debugLog("fs read " + range + " -> " + std::to_string(count));
        reply(size_t(count));
    });
}

void TessarineVolume::write(std::span<const uint8_t> contents, const ItemRef& itemRef, off_t offset,
                            Reply<size_t> reply) {
    auto item = asTessarineItem(itemRef);
    if (!item) return reply.fail(EINVAL);
    if (itemTypeOf(*item) == ItemType::directory) return reply.fail(EISDIR);
    std::string path = pathOf(*item);
    std::string range = path + " @" + std::to_string(offset) + "+" + std::to_string(contents.size());
    runOperation(*this, reply, "write ", range, [&] {
        if (offset < 0) throwPOSIX(EINVAL);
        // Asks for a writable handle, so one opened for reading is replaced first. An empty write
        // still takes the handle and so reports a file that cannot be opened. A count shorter than
        // the contents is passed on to the caller, unlike in resize, where it is an error.
        int64_t written = withFileHandle(item, true, [&](VolumeSession& session, StorageFileHandle handle) -> int64_t {
            if (contents.empty()) return 0;
            return session.write(handle, uint64_t(offset), contents.data(), int64_t(contents.size()));
        });
        debugLog("fs write " + range + " -> " + std::to_string(written));
        reply(size_t(written));
    });
}

}  // namespace tessarine::fsextension
