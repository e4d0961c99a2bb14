// Attributes and file contents.
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "fsextension/volume_operation.h"

namespace tessarine::fsextension {

using namespace fskit;

namespace {

timespec timespecOf(double seconds) {
    if (!(seconds > 0)) return timespec{0, 0};
    double whole = std::floor(seconds);
    return timespec{time_t(whole), long((seconds - whole) * 1e9)};
}

double secondsOf(timespec t) { return double(t.tv_sec) + double(t.tv_nsec) / 1e9; }

std::string octal(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%o", value);
    return text;
}

}  // namespace

ItemAttributes TessarineVolume::attributesOf(const TessarineItem& item, const std::string& path, ItemType type,
                                             const std::optional<StorageEntry>& entry,
                                             const GetAttributesRequest* request) {
    auto wanted = [&](uint64_t a) { return !request || request->isAttributeWanted(a); };
    bool directory = entry ? entry->isDirectory() : type == ItemType::directory;
    ItemAttributes a;
    if (wanted(kAttributeType)) a.setType(directory ? ItemType::directory : ItemType::file);
    if (wanted(kAttributeMode)) a.setMode(directory ? 0755 : (entry && entry->isReadOnly() ? 0444 : 0644));
    if (wanted(kAttributeLinkCount)) a.setLinkCount(1);
    if (wanted(kAttributeUID)) a.setUID(::getuid());
    if (wanted(kAttributeGID)) a.setGID(::getgid());
    if (wanted(kAttributeFlags)) a.setFlags(entry && entry->isHidden() ? kHiddenFileFlag : 0);
    uint64_t size = (directory || !entry) ? 0 : entry->size;
    if (wanted(kAttributeSize)) a.setSize(size);
    if (wanted(kAttributeAllocSize)) a.setAllocSize((size + 4095) / 4096 * 4096);
    if (wanted(kAttributeFileID)) a.setFileID(item.id);
    if (wanted(kAttributeParentID)) {
        if (path == "/") {
            a.setParentID(kParentOfRootIdentifier);
        } else {
            std::lock_guard lock(stateLock_);
            a.setParentID(identifierForPath(parentPath(path)));
        }
    }
    double mount = std::chrono::duration<double>(mountDate_.time_since_epoch()).count();
    double accessed = entry ? unixSeconds(entry->accessed) : mount;
    double modified = entry ? unixSeconds(entry->modified) : mount;
    double created = entry ? unixSeconds(entry->created) : mount;
    if (wanted(kAttributeAccessTime)) a.setAccessTime(timespecOf(accessed));
    if (wanted(kAttributeModifyTime)) a.setModifyTime(timespecOf(modified));
    if (wanted(kAttributeChangeTime)) a.setChangeTime(timespecOf(modified));
    if (wanted(kAttributeBirthTime)) a.setBirthTime(timespecOf(created));
    return a;
}

ItemAttributes TessarineVolume::currentAttributes(const TessarineItemRef& item, const GetAttributesRequest* request) {
    std::string path = pathOf(*item);
    if (path == "/") return attributesOf(*item, path, ItemType::directory, std::nullopt, request);
    auto session = requireSession();
    auto entry = session->stat(path);
    if (!entry) throwPOSIX(ENOENT);
    {
        std::lock_guard lock(stateLock_);
        item->type = entry->isDirectory() ? ItemType::directory : ItemType::file;
        if (item->pendingMetadata) {
            entry->modified = item->pendingMetadata->modified;
            entry->accessed = item->pendingMetadata->accessed;
            entry->created = item->pendingMetadata->created;
            entry->attributes = item->pendingMetadata->attributes;
        }
        if (item->handle && session_) {
            try {
                entry->size = session_->fileSize(*item->handle);
            } catch (const std::exception&) {
            }
        }
    }
    return attributesOf(*item, path, entry->isDirectory() ? ItemType::directory : ItemType::file, entry, request);
}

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
        uint64_t live = liveSize(item);
        debugLog("resize " + path + ": live size " + std::to_string(live) + " (dir entry " +
                 std::to_string(entry->size) + ") -> " + std::to_string(request.size));
        resize(item, live, request.size);
        entry = session->stat(path);
        if (!entry) throwPOSIX(ENOENT);
    }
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
        auto attributes = (request.flags & kHiddenFileFlag)
                              ? entry->attributes | StorageEntry::Attributes::hidden()
                              : entry->attributes.subtracting(StorageEntry::Attributes::hidden());
        if (request.flags & kImmutableFileFlag)
            debugLog("setAttributes " + path +
                     ": UF_IMMUTABLE ignored (the engine cannot clear the read-only attribute)");
        if (attributes != entry->attributes) {
            entry->attributes = attributes;
            changed = true;
        }
    }
    if (!changed) return;
    {
        std::unique_lock lock(stateLock_);
        if (item->handle) {
            item->pendingMetadata = *entry;
            lock.unlock();
            debugLog("setStat " + path + " deferred until close");
            return;
        }
    }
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
    runOperation(*this, reply, "setAttributes ", pathOf(*item), [&] {
        applyAttributes(request, item);
        reply(currentAttributes(item, nullptr));
    });
}

// File handles.

void TessarineVolume::noteCloseFailure(const Error& error) {
    if (!fileCloseFailure_) fileCloseFailure_ = error.copy();
}

void TessarineVolume::closeHandle(TessarineItem& item) {
    if (!item.handle) return;
    StorageFileHandle handle = *item.handle;
    item.handle.reset();
    if (!session_) return;
    try {
        session_->closeFile(handle);
    } catch (const Error& error) {
        noteCloseFailure(error);
        throw;
    }
}

StorageFileHandle TessarineVolume::ensureHandle(TessarineItem& item, VolumeSession& session, bool writable) {
    if (item.handle && (!writable || item.handleWritable)) return *item.handle;
    if (item.handle) closeHandle(item);
    StorageFileHandle handle = session.openFile(item.path, writable);
    item.handle = handle;
    item.handleWritable = writable;
    return handle;
}

template <class Body>
auto TessarineVolume::withFileHandle(const TessarineItemRef& item, bool writable, Body&& body) {
    auto session = requireSession();
    StorageFileHandle handle;
    bool temporary = false;
    {
        std::lock_guard lock(stateLock_);
        if (!item->handle && item->openCount < 1) {
            handle = session->openFile(item->path, writable);
            temporary = true;
        } else {
            handle = ensureHandle(*item, *session, writable);
        }
    }
    auto closeTemporary = [&](bool bodyFailed) {
        if (!temporary) return;
        std::lock_guard lock(stateLock_);
        try {
            session->closeFile(handle);
        } catch (const Error& error) {
            noteCloseFailure(error);
            if (!bodyFailed) throw;
        }
    };
    try {
        auto result = body(*session, handle);
        closeTemporary(false);
        return result;
    } catch (...) {
        closeTemporary(true);
        throw;
    }
}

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
        if (reopen) {
            std::lock_guard lock(stateLock_);
            try {
                item->handle = session->openFile(item->path, *reopen);
                item->handleWritable = *reopen;
            } catch (const std::exception&) {
            }
        }
        if (failure) std::rethrow_exception(failure);
        return;
    }
    if (to < from) {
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
        std::vector<uint8_t> chunk(std::min<uint64_t>(to - from, kZeroChunk), 0);
        uint64_t position = from;
        while (position < to) {
            int64_t asked = int64_t(std::min<uint64_t>(chunk.size(), to - position));
            int64_t written = session.write(handle, position, chunk.data(), asked);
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
        item->pendingMetadata.reset();
        session = session_;
        path = item->path;
    }
    if (!pending || !session) return;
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
            ensureHandle(*item, *session, writable);
            count = ++item->openCount;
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
        bool closed = false;
        {
            std::lock_guard lock(stateLock_);
            item->openCount = item->openCount - 1 < 1 ? 0 : item->openCount - 1;
            count = item->openCount;
            if (count == 0 && item->handle) {
                closed = true;
                item->openCount = 0;
                closeHandle(*item);
            }
        }
        if (closed) applyDeferredMetadata(item);
        debugLog("close " + path + " -> count " + std::to_string(count));
        reply();
    });
}

void TessarineVolume::read(const ItemRef& itemRef, off_t offset, size_t length, MutableFileDataBuffer& buffer,
                           Reply<size_t> reply) {
    auto item = asTessarineItem(itemRef);
    if (!item) return reply.fail(EINVAL);
    std::string path = pathOf(*item);
    std::string range = path + " @" + std::to_string(offset) + "+" + std::to_string(length);
    runOperation(*this, reply, "read ", range, [&] {
        if (offset < 0) throwPOSIX(EINVAL);
        auto session = requireSession();
        StorageFileHandle handle;
        bool temporary = false;
        {
            std::lock_guard lock(stateLock_);
            if (item->handle) {
                handle = *item->handle;
            } else {
                handle = session->openFile(item->path, false);
                if (item->openCount < 1) {
                    temporary = true;
                } else {
                    item->handle = handle;
                    item->handleWritable = false;
                }
            }
        }
        int64_t count = 0;
        std::exception_ptr failure;
        try {
            size_t asked = std::min(length, buffer.length());
            if (asked > 0) count = session->read(handle, uint64_t(offset), buffer.data(), int64_t(asked));
        } catch (...) {
            failure = std::current_exception();
        }
        if (temporary) {
            std::lock_guard lock(stateLock_);
            try {
                session->closeFile(handle);
            } catch (const Error& error) {
                noteCloseFailure(error);
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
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
        int64_t written = withFileHandle(item, true, [&](VolumeSession& session, StorageFileHandle handle) -> int64_t {
            if (contents.empty()) return 0;
            return session.write(handle, uint64_t(offset), contents.data(), int64_t(contents.size()));
        });
        debugLog("fs write " + range + " -> " + std::to_string(written));
        reply(size_t(written));
    });
}

}  // namespace tessarine::fsextension
