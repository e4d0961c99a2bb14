/*
 * Opens, counts and closes the files the kernel holds, keeping the volume's view of each open item
 * in step. An open asks the volume first and then records a handle, whose address travels in
 * fi->fh and leads later calls back to the item. Release, unmount and a failed open reply all end
 * in the same close routine, which takes the handle out, tells the volume and only then drops the
 * node's hold. The mutex guards the handle set and the per-node counts, and is let go before the
 * volume or the node table is called.
 */
#include "platform/fskit/fuse_file_handles.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/fskit/fs_log.h"
#include "platform/fskit/fuse_attributes.h"
#include "platform/fskit/fuse_call.h"

namespace tessarine::fskit {

namespace {

// Only the access bits count: O_RDWR | O_APPEND gives read and write, while O_RDONLY, which is 0
// on Linux, lands in the default.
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

}  // namespace

FuseFileHandles::FuseFileHandles(VolumeRef volume, FuseNodeTable& nodes, bool readOnly)
    : volume_(std::move(volume)), nodes_(nodes), readOnly_(readOnly) {}

// Frees the records alone: no close reaches the volume and no node hold drops here. Where those
// matter, closeAll has to run first.
FuseFileHandles::~FuseFileHandles() {
    for (Handle* handle : handles_) delete handle;
}

bool FuseFileHandles::openForReadingOnly(fuse_ino_t nodeid) {
    std::lock_guard lock(mutex_);
    auto found = opened_.find(nodeid);
    // A node without handles gives false, and so does one with a writer among its readers.
    return found != opened_.end() && found->second.modes() == kOpenModeRead;
}

Result<FuseFileHandles::Handle*> FuseFileHandles::add(fuse_ino_t nodeid, const ItemRef& item, OpenModes modes) {
    // The hold comes before the handle exists and outside this class's lock, as both mutexes are
    // leaves. From here a forget alone cannot get the node reclaimed.
    if (!nodes_.holdOpen(nodeid)) return FSError::posix(ESTALE);
    auto* handle = new Handle{nodeid, item, modes};
    std::lock_guard lock(mutex_);
    OpenCount& count = opened_[nodeid];
    if (modes & kOpenModeRead) ++count.readers;
    if (modes & kOpenModeWrite) ++count.writers;
    handles_.insert(handle);
    return handle;
}

void FuseFileHandles::close(Handle* handle) {
    OpenModes kept = 0;
    {
        std::lock_guard lock(mutex_);
        // The erase decides which caller closes. It compares the pointer only, so a call that
        // finds the handle already taken out returns before reading through it.
        if (!handles_.erase(handle)) return;
        auto found = opened_.find(handle->nodeid);
        OpenCount& count = found->second;
        if ((handle->modes & kOpenModeRead) && count.readers) --count.readers;
        if ((handle->modes & kOpenModeWrite) && count.writers) --count.writers;
        // With one reader and one writer open, closing the writer leaves kOpenModeRead; closing
        // the reader next leaves 0, and the count goes too.
        kept = count.modes();
        if (!kept) opened_.erase(found);
    }
    Result<void> result;
    // A cache handler hears of a close only when the node's last handle goes; open/close
    // operations hear of each one, with the modes that remain.
    if (auto* cache = volume_->dataCacheHandler()) {
        if (kept == 0) result = awaitVolume<void>([&](auto reply) { cache->close(handle->item, std::move(reply)); });
    } else if (auto* openClose = volume_->openCloseOperations()) {
        result = awaitVolume<void>([&](auto reply) { openClose->closeItem(handle->item, kept, std::move(reply)); });
    }
    if (!result.ok()) {
        fsLog("close of item " + std::to_string(handle->nodeid) + " failed: " + result.error().summary());
        fsDebugLog("close of item " + std::to_string(handle->nodeid) + " failed: " + result.error().message);
    }
    // The kernel forgets an inode only after its last release; a node that
    // lost its lookups while open goes now.
    nodes_.drop(handle->nodeid, FuseNodeTable::openHandle);
    delete handle;
}

void FuseFileHandles::open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    ItemRef item = nodes_.itemFor(ino);
    if (!item) return (void)fuse_reply_err(req, ESTALE);
    OpenModes modes = modesForFlags(fi->flags);
    if (readOnly_ && (modes & kOpenModeWrite)) return (void)fuse_reply_err(req, EROFS);
    // With both flags off, the kernel drops the pages it had cached at this open but still caches
    // what it reads afterwards. A writable mount without a cache handler stays that way unless the
    // item inhibits it.
    fi->keep_cache = 0;
    fi->direct_io = 0;
    if (auto* cache = volume_->dataCacheHandler()) {
        // Read-only opens ask for cache mode 1, the others for 2.
        DataCacheMode requested = (modes & kOpenModeWrite) ? 2 : 1;
        // A write open that meets read-only handles upgrades the item's cache.
        if ((modes & kOpenModeWrite) && openForReadingOnly(ino)) {
            // The test above works because this open is not counted yet: add runs further down,
            // and its writer would turn the answer to false.
            auto upgraded =
                awaitVolume<UpgradeItemResult>([&](auto reply) { cache->upgrade(item, requested, std::move(reply)); });
            if (!upgraded.ok()) return (void)fuse_reply_err(req, errnoForError(upgraded.error()));
        }
        auto opened =
            awaitVolume<OpenItemResult>([&](auto reply) { cache->open(item, modes, requested, std::move(reply)); });
        if (!opened.ok()) return (void)fuse_reply_err(req, errnoForError(opened.error()));
        // Grant 1: the kernel may keep the data; 0: every transfer reaches us.
        if (opened.value().grantedCoherency == 1) {
            fi->keep_cache = 1;
        } else {
            fi->direct_io = 1;
        }
    } else {
        if (auto* openClose = volume_->openCloseOperations()) {
            auto opened = awaitVolume<void>([&](auto reply) { openClose->openItem(item, modes, std::move(reply)); });
            if (!opened.ok()) return (void)fuse_reply_err(req, errnoForError(opened.error()));
        }
        GetAttributesRequest wanted{kAttributeInhibitKernelOffloadedIO};
        auto attributes =
            awaitVolume<ItemAttributes>([&](auto reply) { volume_->getAttributes(wanted, item, std::move(reply)); });
        // A failed attribute call does not fail the open; it counts as no inhibition.
        bool inhibit = attributes.ok() && attributes.value().isValid(kAttributeInhibitKernelOffloadedIO) &&
                       attributes.value().inhibitKernelOffloadedIO;
        if (inhibit) {
            fi->direct_io = 1;
        } else if (readOnly_) {
            fi->keep_cache = 1;
        }
    }
    auto handle = add(ino, item, modes);
    if (!handle.ok()) return (void)fuse_reply_err(req, errnoForError(handle.error()));
    fi->fh = reinterpret_cast<uint64_t>(handle.value());
    // When the reply fails, the kernel never took the open and sends no release, so the handle is
    // closed here.
    if (fuse_reply_open(req, fi) != 0) close(handle.value());
}

void FuseFileHandles::openCreated(fuse_req_t req, const FuseNodeTable::Resolved& created, fuse_file_info* fi,
                                  double entryTimeout) {
    const ItemRef& item = created.item;
    OpenModes modes = modesForFlags(fi->flags);
    Result<void> opened;
    if (auto* cache = volume_->dataCacheHandler()) {
        auto granted = awaitVolume<OpenItemResult>([&](auto reply) { cache->open(item, modes, 0, std::move(reply)); });
        if (!granted.ok()) opened = granted.error();
        fi->direct_io = granted.ok() && granted.value().grantedCoherency == 1 ? 0 : 1;
    } else if (auto* openClose = volume_->openCloseOperations()) {
        opened = awaitVolume<void>([&](auto reply) { openClose->openItem(item, modes, std::move(reply)); });
    }
    if (!opened.ok()) {
        // The kernel gets an error instead of an entry, so it will send no forget for this lookup.
        nodes_.drop(created.nodeid, FuseNodeTable::kernelLookup);
        return (void)fuse_reply_err(req, errnoForError(opened.error()));
    }
    auto handle = add(created.nodeid, item, modes);
    if (!handle.ok()) {
        nodes_.drop(created.nodeid, FuseNodeTable::kernelLookup);
        return (void)fuse_reply_err(req, errnoForError(handle.error()));
    }
    fi->fh = reinterpret_cast<uint64_t>(handle.value());
    fuse_entry_param entry = entryFor(created.nodeid, created.attributes, entryTimeout);
    if (fuse_reply_create(req, &entry, fi) != 0) {
        // The close goes first, so the volume sees the item closed before dropping the lookup can
        // have it reclaimed.
        close(handle.value());
        nodes_.drop(created.nodeid, FuseNodeTable::kernelLookup);
    }
}

void FuseFileHandles::release(fuse_file_info* fi) { close(reinterpret_cast<Handle*>(fi->fh)); }

// Needs no lock, since a handle's item is set once when it is made. It may be called only between
// the open and its release.
ItemRef FuseFileHandles::itemOf(const fuse_file_info* fi) { return reinterpret_cast<const Handle*>(fi->fh)->item; }

void FuseFileHandles::closeAll() {
    std::vector<Handle*> open;
    {
        // Works on a copy because close takes this same mutex and erases from the set.
        std::lock_guard lock(mutex_);
        open.assign(handles_.begin(), handles_.end());
    }
    for (Handle* handle : open) close(handle);
}

}  // namespace tessarine::fskit
