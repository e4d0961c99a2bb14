/*
 * Routes storage calls either to the installed archive services or to the container code, usually
 * by asking whether the channel carries an archive signature; creation decides by size instead.
 * Opening and creating lend the channels and the progress object to a new storage, which reaches
 * the caller only on success. On failure the lent objects are detached before the storage is
 * deleted, so the caller still holds them. storage_releaseStorageEntry ends the life of an opened
 * storage and, unlike those failure paths, deletes the lent objects too.
 */
#include "engine/container/storage/storage_funcs.h"

#include "engine/container/engine_status.h"
#include "engine/container/storage/tv_container.h"
#include "engine/container/volume/itv_volume.h"
#include "engine/container/volume/key_generator.h"
#include "engine/contracts/archive_services.h"
#include "engine/contracts/ichannel.h"
#include "engine/contracts/ifile_system.h"
#include "engine/contracts/progress_actor.h"
#include "engine/crypto/base/engine_log.h"

namespace {

// The archive's answer that sends the file on to the container reader.
constexpr int kArchiveTryContainer = 7;

// Stores plain pointers only; after this call a failed storage has to go through discard, not a
// bare delete.
void attach(iStorage* storage, iChannel* mainChannel, iChannel* secondChannel, cProgressActor* progress) {
    storage->mainChannel = mainChannel;
    storage->secondChannel = secondChannel;
    storage->progress = progress;
}

// Takes the channels back (they stay the caller's) and destroys the storage.
void discard(iStorage* storage) {
    storage->detachChannels(nullptr, nullptr);
    delete storage;
}

}  // namespace

int storage_openStorage(iStorage** storage, iChannel* mainChannel, iChannel* secondChannel, iUserQuery* userQuery,
                        cProgressActor* progress, const char* password, uint8_t readOnly, uint32_t* flags) {
    if (!storage) return TV_MISSING_ARGUMENT;
    *storage = nullptr;
    const ArchiveServices& archives = storage_archiveServices();
    // The archive object is made before the signature test because the test takes it as an
    // argument. Without a createArchive service the channel goes straight to the container reader.
    if (iStorage* archive = archives.createArchive ? archives.createArchive(userQuery) : nullptr) {
        if (storage_hasArchiveSignature(mainChannel, archive)) {
            attach(archive, mainChannel, secondChannel, progress);
            const int r = archive->openStorage(password, progress, readOnly, nullptr, 0, nullptr);
            if (r == 0) {
                *storage = archive;
                return 0;
            }
            discard(archive);
            // Only answer 7 falls through to the container. An archive that answers 4, for
            // example, ends the call with 4 and no container is tried.
            if (r != kArchiveTryContainer) return r;
        } else {
            // Nothing has been attached yet, so a bare delete is enough.
            delete archive;
        }
    }
    auto* container = new cTVContainer();
    attach(container, mainChannel, secondChannel, progress);
    // Only the container path receives flags; an archive is opened with a null pointer there and
    // leaves the caller's value as it was.
    const int r = container->openStorage(password, progress, readOnly, nullptr, 0, flags);
    if (r != 0) {
        ENGINE_LOG_WARNING("Warning! Open storage error %d", r);
        discard(container);
        return r;
    }
    *storage = container;
    return 0;
}

// Tests run from the most specific answer down: signature, unreadable generator, damage, then
// kind. Damage wins over kind, so kind 0 with damaged set gives 0xFFFF, not 0; undamaged, kind 0
// gives 0 and any other kind gives 1.
int storage_getStorageType(iChannel* channel) {
    if (storage_hasArchiveSignature(channel, nullptr)) return kStorageTypeArchive;
    uint32_t kind = 0;
    bool damaged = false;
    if (TVGetKeyGenerator(channel, &kind, &damaged) != TV_OK) return kStorageTypeUnknown;
    if (damaged) return kStorageTypeDamagedContainer;
    return kind == 0 ? kStorageTypeLegacyContainer : kStorageTypeContainer;
}

int storage_createStorage(iStorage** storage, iChannel* mainChannel, iChannel* secondChannel, iUserQuery* userQuery,
                          cProgressActor* progress, const char* password, const uint8_t* seed, int32_t seedLength,
                          uint64_t size) {
    if (!storage) return TV_MISSING_ARGUMENT;
    *storage = nullptr;
    iStorage* created = nullptr;
    if (size != 0) {
        created = new cTVContainer();
    } else {
        // Size 0 asks for an archive, and a missing service or a null object ends in TV_INVALID
        // before anything is attached.
        const ArchiveServices& archives = storage_archiveServices();
        created = archives.createArchive ? archives.createArchive(userQuery) : nullptr;
        if (!created) return TV_INVALID;
    }
    attach(created, mainChannel, secondChannel, progress);
    const int r = created->createStorage(password, seed, seedLength, size, progress);
    if (r != 0) {
        discard(created);
        return r;
    }
    // The cast gives null for an archive, which is skipped. For a container, a successful
    // createStorage has already set volume, so it can be dereferenced.
    if (auto* container = dynamic_cast<cTVContainer*>(created)) container->volume->readOnly = 0;
    *storage = created;
    return 0;
}

// An archive signature settles the route: if the matching service is absent the answer is
// TV_INVALID, and the container code is not tried on an archive. Adding and removing passwords
// follow the same rule.
int storage_changePassword(iChannel* channel, const char* oldPassword, const char* newPassword) {
    const ArchiveServices& archives = storage_archiveServices();
    if (storage_hasArchiveSignature(channel, nullptr))
        return archives.changePassword ? archives.changePassword(channel, oldPassword, newPassword) : TV_INVALID;
    return containerChangePassword(channel, oldPassword, newPassword);
}

int storage_addPassword(iChannel* channel, const char* existingPassword, const char* newPassword) {
    const ArchiveServices& archives = storage_archiveServices();
    if (storage_hasArchiveSignature(channel, nullptr))
        return archives.addPassword ? archives.addPassword(channel, existingPassword, newPassword) : TV_INVALID;
    return containerAddPassword(channel, existingPassword, newPassword);
}

int storage_removePassword(iChannel* channel, const char* password) {
    const ArchiveServices& archives = storage_archiveServices();
    if (storage_hasArchiveSignature(channel, nullptr))
        return archives.removePassword ? archives.removePassword(channel, password) : TV_INVALID;
    return containerRemovePassword(channel, password);
}

int storage_getBusiedName(iChannel* channel, char* buffer, int32_t length) {
    const ArchiveServices& archives = storage_archiveServices();
    if (storage_hasArchiveSignature(channel, nullptr))
        return archives.archive_getBusiedName ? archives.archive_getBusiedName(channel, buffer, length) : -1;
    return cTVContainer::getBusiedName(channel, buffer, length);
}

bool storage_isReadOnly(iStorage* storage) {
    // A null storage or an archive makes the cast null, so both answer false.
    auto* container = dynamic_cast<cTVContainer*>(storage);
    return container && container->volume && container->volume->readOnly;
}

int32_t storage_releaseStorageEntry(iStorage* storage) {
    if (!storage) return 0;
    // Unmounting comes first, while the storage still has its channels; detaching afterwards
    // collects the three pointers that would be lost with the storage.
    int32_t unmounted = storage->dropFileSystem();
    iChannel* secondChannel = nullptr;
    cProgressActor* progress = nullptr;
    iChannel* mainChannel = storage->detachChannels(&secondChannel, &progress);
    delete storage;
    delete progress;
    delete mainChannel;
    delete secondChannel;
    return unmounted;
}
