// Storage handles: opening, creating, closing and probing storages, and the
// password and in-use-mark operations on a descriptor.
#include "engine/container/api/storage_api.h"
#include "engine/container/api/storage_tables.h"
#include "engine/container/channels/callback_channel.h"
#include "engine/container/channels/file_channel.h"
#include "engine/container/channels/smb_channel.h"
#include "engine/container/storage/storage_funcs.h"
#include "engine/container/storage/tv_container.h"
#include "engine/container/volume/itv_volume.h"
#include "engine/contracts/archive_services.h"
#include "engine/contracts/ifile_system.h"
#include "engine/crypto/base/engine_log.h"
#include "engine/crypto/container/cipher_base.h"
#include "engine/crypto/container/registered_library.h"
#include "engine/crypto/kdf/kdf_stop.h"

namespace {

// The static object is built on the first call and lives until the program ends, so the registered
// pointer stays valid. Further calls register the same object, which lets each entry point that
// needs ciphers call this without knowing what ran before.
void installCipherLibrary() {
    static CipherCrtLib library;
    cipher_register_library(&library);
}

// A progress forwarder over the host's callbacks that the channel's
// questions report to and take their stop flag from.
cCallbackProgress* attachProgress(iUserQuery* query, const StorageProgressCallbacks* callbacks) {
    // The caller takes over the returned object: it deletes it when opening or creating fails, and
    // otherwise leaves it to the storage.
    auto* progress = new cCallbackProgress(callbacks);
    query->setProgress(progress);
    // The channel keeps the address of a field inside progress, so progress must outlive the
    // channel's use of it.
    query->useStopFlag(&progress->cancelled);
    return progress;
}

// Registers an opened or created storage; a full table undoes the open.
int32_t registerStorage(iStorage* storage) {
    cAppleStorageTabObject* entry = storageTable().attach();
    if (!entry) {
        ENGINE_LOG_ERROR("Storage table is full");
        // The caller has already given the channel and progress to the storage, so the release has
        // to happen here and not there.
        storage_releaseStorageEntry(storage);
        return -1;
    }
    entry->storage = storage;
    return int32_t(entry->handle);
}

// Folds the container codes into the public ones; whatever is neither a missing root nor a wrong
// password becomes -1.
int32_t openResult(int r) { return r == kContainerNoRoot ? -3 : r == kContainerWrongPassword ? -2 : -1; }

// Opens the storage on a channel the storage entry is to own.
template <typename Channel>
int32_t openOnChannel(Channel* channel, const char* password, uint8_t readOnly,
                      const StorageProgressCallbacks* callbacks, cPwdGet* getter) {
    cCallbackProgress* progress = attachProgress(channel, callbacks);
    uint32_t flags = 0;
    iStorage* storage = nullptr;
    int r;
    // Key derivations of the open (header, key files, archive keys) poll the host's cancel.
    KdfStopScope stopCheck(progressStopCheck, progress);
    // With a getter the container is built here, so this branch opens a cTVContainer and nothing
    // else. With a password, storage_openStorage makes the object itself and hands it back through
    // storage.
    if (getter) {
        auto* container = new cTVContainer();
        container->mainChannel = channel;
        container->progress = progress;
        r = openStorageWithPasswordGetter(container, getter, progress, readOnly, &flags);
        if (r == 0) {
            storage = container;
        } else {
            // Takes the channel away from the container before its deletion, because the shared
            // failure path below deletes the channel itself.
            container->detachChannels(nullptr, nullptr);
            delete container;
        }
    } else {
        r = storage_openStorage(&storage, channel, nullptr, channel, progress, password ? password : "", readOnly,
                                &flags);
    }
    if (r != 0) {
        // The channel goes first, since it still points at progress and at its stop flag.
        delete channel;
        delete progress;
        return openResult(r);
    }
    const int32_t handle = registerStorage(storage);
    // Nothing is deleted here: the storage owns the channel and progress by now, and
    // registerStorage has released it if the table was full.
    if (handle < 0) return handle;
    // The flags sit above the 23-bit number: entry 5 with a hidden part returns 0x1000005, and
    // 0x1800005 if the file is short as well. The result stays positive, so it cannot be taken for
    // an error.
    return int32_t(uint32_t(handle) | (flags & kStorageFlagHidden ? kStorageHandleHidden : 0) |
                   (flags & kStorageFlagShortFile ? kStorageHandleShortFile : 0));
}

// The storage entry of a handle (flags ignored), or none.
cAppleStorageTabObject* findEntry(int32_t handle) { return storageTable().find(uint32_t(handle) & kStorageHandleMask); }

// None for an unknown handle and also for a storage without a mounted file system; callers answer
// -1 to both.
iFileSystem* fileSystemOf(int32_t handle) {
    cAppleStorageTabObject* entry = findEntry(handle);
    return entry ? entry->storage->fileSystem : nullptr;
}

}  // namespace

int32_t storage_apple_open(int fd, const char* password, uint8_t readOnly, const StorageProgressCallbacks* progress) {
    return storage_apple_openFd(fd, password, readOnly, progress, nullptr);
}

int32_t storage_apple_openWithGetter(int fd, cPwdGet* getter, uint8_t readOnly,
                                     const StorageProgressCallbacks* progress) {
    // A null getter tells storage_apple_openFd to use the password, which is null here, so it has
    // to be refused first.
    if (!getter) return -1;
    return storage_apple_openFd(fd, nullptr, readOnly, progress, getter);
}

int32_t storage_apple_openFd(int fd, const char* password, uint8_t readOnly, const StorageProgressCallbacks* progress,
                             cPwdGet* getter) {
    installCipherLibrary();
    // openOnChannel takes over the new channel, on failure too, so there is nothing to free here.
    return openOnChannel(new cFileChannel(fd, readOnly != 0), password, readOnly, progress, getter);
}

int32_t storage_apple_openCallbacks(void* context, HostReadFunc read, HostWriteFunc write, HostSizeFunc size,
                                    HostFlushFunc flush, HostTruncateFunc truncate, const char* password,
                                    uint8_t readOnly, const StorageProgressCallbacks* progress) {
    return openCallbacksWithGetter(context, read, write, size, flush, truncate, password, readOnly, progress, nullptr);
}

int32_t openCallbacksWithGetter(void* context, HostReadFunc read, HostWriteFunc write, HostSizeFunc size,
                                HostFlushFunc flush, HostTruncateFunc truncate, const char* password, uint8_t readOnly,
                                const StorageProgressCallbacks* progress, cPwdGet* getter) {
    installCipherLibrary();
    auto* channel = new cSMBChannel(context, read, write, size, flush, truncate, readOnly != 0);
    // Tested before progress is attached, so the channel is the one object to delete. A host whose
    // size callback answers 0 is turned away here.
    if (channel->getSize() == 0) {
        ENGINE_LOG_ERROR("SMB channel is not valid (file size = 0?)");
        delete channel;
        return -1;
    }
    return openOnChannel(channel, password, readOnly, progress, getter);
}

int32_t storage_apple_create(int fd, const char* password, const uint8_t* seed, int32_t seedLength, uint64_t size,
                             const StorageProgressCallbacks* progress) {
    return storage_apple_createFd(fd, password, seed, seedLength, size, progress, nullptr);
}

int32_t storage_apple_createFd(int fd, const char* password, const uint8_t* seed, int32_t seedLength, uint64_t size,
                               const StorageProgressCallbacks* callbacks, cPwdGet* parameters) {
    installCipherLibrary();
    auto* channel = new cFileChannel(fd, false);
    cCallbackProgress* progress = attachProgress(channel, callbacks);
    iStorage* storage = nullptr;
    int r;
    if (parameters) {
        // Sets r instead of returning, so that the shared cleanup below still deletes the channel
        // and progress, which already exist.
        if (seedLength < 0 || size == 0) {
            r = kContainerFailed;
        } else {
            auto* container = new cTVContainer();
            container->mainChannel = channel;
            container->progress = progress;
            r = createStorageFileWithPasswordGetter(container, parameters, seed, seedLength, size, progress);
            if (r == 0) {
                // Clears the volume's read-only mark, so that the new storage can be written
                // through the handle returned below.
                container->volume->readOnly = 0;
                storage = container;
            } else {
                // As when opening: the container lets go of the channel, which is deleted once,
                // below.
                container->detachChannels(nullptr, nullptr);
                delete container;
            }
        }
    } else {
        r = storage_createStorage(&storage, channel, nullptr, channel, progress, password ? password : "", seed,
                                  seedLength, size);
    }
    if (r != 0) {
        delete channel;
        delete progress;
        return r == kContainerDataAreaUnwritable ? -4 : -1;
    }
    // A new storage returns the bare number; no flag bits are added as they are on opening.
    return registerStorage(storage);
}

int32_t storage_apple_close(int32_t handle) {
    cAppleStorageTabObject* entry = findEntry(handle);
    // A storage without a file system is treated like an unknown handle and answers -1.
    iFileSystem* fileSystem = entry ? entry->storage->fileSystem : nullptr;
    if (!fileSystem) {
        ENGINE_LOG_ERROR("Storage object not found");
        return -1;
    }
    // Tested before anything is released, so after -2 the handle still works. The open objects
    // have to be closed first, singly or through storage_apple_closeOpenObjects.
    if (fileSystem->openDirectoryCount + fileSystem->openFileCount != 0) {
        ENGINE_LOG_ERROR("Storage has opened objects");
        return -2;
    }
    storageTable().dettach(entry->handle);
    // The table keeps the result of the release just made, so it is read before another storage is
    // closed. The handle is gone whatever the value.
    int32_t saved = storageTable().lastClose;
    if (saved == 0) return 0;
    ENGINE_LOG_ERROR("Storage closed, but its final save failed: %d", int(saved));
    // -1 and -2 tell the caller that nothing was closed, so a save that failed with either is
    // reported as -3; a code such as -28 passes through unchanged.
    return saved == -1 || saved == -2 ? -3 : saved;
}

iStorage** storage_apple_findStorage(int32_t handle) {
    cAppleStorageTabObject* entry = findEntry(handle);
    // Points into the table itself, so it is good until the storage is closed. After that the slot
    // may serve another storage, and the handle has to be looked up again.
    return entry ? &entry->storage : nullptr;
}

int32_t storage_apple_getOpenedStorageType(int32_t handle) {
    cAppleStorageTabObject* entry = findEntry(handle);
    if (!entry || !entry->storage->fileSystem) return -2;
    // Container storages answer 0, so 0 is a valid type here and -2 covers everything
    // unrecognised, an unknown handle included.
    if (dynamic_cast<cTVContainer*>(entry->storage)) return 0;
    const ArchiveServices& archives = storage_archiveServices();
    // The archive hook may be unset, so it is tested before the call; without it the answer is -2.
    if (archives.isArchive && archives.isArchive(entry->storage)) return kStorageTypeArchive;
    return -2;
}

int32_t storage_apple_getStorageType(int fd) {
    // The channel lives on the stack for this one probe, and no storage handle is made.
    cFileChannel channel(fd, false);
    return storage_getStorageType(&channel);
}

int32_t storage_apple_getStorageTypeCallback(void* context, HostReadFunc read, HostSizeFunc size) {
    // The null test has to come first, as size is called right after it. A size of 0 leaves
    // nothing to probe.
    if (!size || size(context) == 0) {
        ENGINE_LOG_ERROR("Callback channel is not valid");
        return -2;
    }
    cCallbackChannel channel(context, read, size);
    return storage_getStorageType(&channel);
}

int32_t storage_apple_getFileSystemType(int32_t handle) {
    iFileSystem* fileSystem = fileSystemOf(handle);
    return fileSystem ? fileSystem->getFileSystemType() : -1;
}

int64_t storage_apple_getSpace(int32_t handle) {
    iFileSystem* fileSystem = fileSystemOf(handle);
    if (!fileSystem) return -1;
    uint64_t freeBytes = 0, totalBytes = 0;
    // A failed query answers 0, which looks the same as a full storage; -1 is kept for a handle
    // without a file system. The total is asked for but not returned.
    if (fileSystem->getSpace(&freeBytes, &totalBytes) != 0) return 0;
    return int64_t(freeBytes);
}

int64_t storage_apple_getUsedSpace(int32_t handle) {
    iFileSystem* fileSystem = fileSystemOf(handle);
    if (!fileSystem) return -1;
    uint64_t used = 0;
    // Same split as in storage_apple_getSpace: 0 on a failed query, -1 for the handle.
    if (fileSystem->getUsedSpace(&used, "") != 0) return 0;
    return int64_t(used);
}

int32_t storage_apple_changePassword(int fd, const char* oldPassword, const char* newPassword) {
    // Needed here too, since a host may change a password before it has opened any storage.
    installCipherLibrary();
    cFileChannel channel(fd, false);
    return storage_changePassword(&channel, oldPassword, newPassword);
}

int32_t storage_apple_addPassword(int fd, const char* existingPassword, const char* newPassword) {
    installCipherLibrary();
    cFileChannel channel(fd, false);
    return storage_addPassword(&channel, existingPassword, newPassword);
}

int32_t storage_apple_removePassword(int fd, const char* password) {
    installCipherLibrary();
    cFileChannel channel(fd, false);
    return storage_removePassword(&channel, password);
}

int32_t storage_apple_readBusiedName(int fd, char* buffer, int32_t length) {
    // Takes no password and, unlike the password calls above, installs no cipher library.
    cFileChannel channel(fd, false);
    return storage_getBusiedName(&channel, buffer, length);
}
