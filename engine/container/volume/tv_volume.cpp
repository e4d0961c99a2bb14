/*
 * Builds, copies and tears down the volume records that the sector routines work on. A record can
 * end in two ways: the full release gives the key back and closes the channel, while the helper
 * clear leaves the channel open and releases the key only if the record is marked as its owner.
 * Copies share key and channel with their source, so they must end through the helper clear. Both
 * ways finish by zeroing the record, so a second call finds nothing to free.
 */
#include "engine/container/volume/tv_volume.h"

#include <cstring>
#include <memory>

#include "engine/container/engine_status.h"
#include "engine/container/extents/extent_table.h"
#include "engine/contracts/ichannel.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/container/registered_library.h"

namespace {

// Leaves freed pointers behind in the record; both callers zero it straight afterwards.
void freeBuffers(TVVolume* volume) {
    extent_list_free(volume->extents);
    extent_table_free(&volume->physicalExtents);
    secure_free(volume->pieces);
    secure_free(volume->writeScratch);
    secure_free(volume->checkEnds);
    secure_free(volume->checkRanges);
}

}  // namespace

int TVInitVolume(const TVVolumeInfo* info, iChannel* channel, uint32_t openMode, CipherKeyContext* keyHandle,
                 CipherBase* cipher, TVVolume* volume) {
    if (!info || !volume) return TV_MISSING_ARGUMENT;
    std::memset(volume, 0, sizeof *volume);
    static_cast<TVVolumeInfo&>(*volume) = *info;
    // The assignment above brought over info's own pointers. They are cleared so that the volume
    // never frees the caller's memory; the physical table is built later from the duplicated list.
    volume->extents = nullptr;
    volume->physicalExtents = nullptr;
    volume->physicalExtentCount = 0;
    // On failure the channel, key and cipher are not yet stored, so they stay with the caller.
    if (info->extents && !(volume->extents = list_duplicate(info->extents))) return TV_NO_MEMORY;
    volume->channel = channel;
    volume->openMode = openMode;
    volume->keyHandle = keyHandle;
    volume->cipher = cipher;
    return TV_OK;
}

int TVCopyVolume(TVVolume* copy, const TVVolume* source) {
    if (!copy || !source) return TV_MISSING_ARGUMENT;
    std::memset(copy, 0, sizeof *copy);
    static_cast<TVVolumeInfo&>(*copy) = static_cast<const TVVolumeInfo&>(*source);
    copy->extents = nullptr;
    copy->physicalExtents = nullptr;
    copy->physicalExtentCount = 0;
    copy->channel = source->channel;
    copy->keyHandle = source->keyHandle;
    if (source->extents && !(copy->extents = list_duplicate(source->extents))) return TV_NO_MEMORY;
    if (source->physicalExtents && source->physicalExtentCount) {
        const size_t bytes = source->physicalExtentCount * sizeof(TVExtent);
        copy->physicalExtents = static_cast<TVExtent*>(secure_alloc(bytes));
        if (!copy->physicalExtents) {
            clearHelperContextVolume(copy);
            return TV_NO_MEMORY;
        }
        std::memcpy(copy->physicalExtents, source->physicalExtents, bytes);
        copy->physicalExtentCount = source->physicalExtentCount;
    }
    if (source->cipher) {
        copy->cipher = cipher_new_object();
        // When an encrypted source has no key, the copy still gets a cipher object, but its init
        // is skipped.
        const bool keyed = source->cipherId == kPlainContainerId || source->keyHandle;
        // A copy whose cipher cannot be set up fails here, not at its first sector.
        if (keyed && copy->cipher->init(source->cipher->info().containerId, source->cipher->mode()) != kCipherSuccess)
            return TV_CIPHER_UNAVAILABLE;
    }
    return TV_OK;
}

void releaseTempCipherKey(CipherKeyContext* keyHandle) {
    std::unique_ptr<CipherBase> cipher(cipher_new_object());
    cipher->releaseKey(keyHandle);
}

void clearHelperContextVolume(TVVolume* volume) {
    if (!volume) return;
    delete volume->cipher;
    if (volume->keyOwned && volume->keyHandle) releaseTempCipherKey(volume->keyHandle);
    freeBuffers(volume);
    std::memset(volume, 0, sizeof *volume);
}

void TVReleaseVolume(TVVolume* volume) {
    if (!volume) return;
    if (volume->cipher) {
        // The key goes back through this cipher object, so it must be released before the object
        // is deleted.
        if (volume->keyHandle) volume->cipher->releaseKey(volume->keyHandle);
        delete volume->cipher;
    }
    if (volume->channel) volume->channel->close();
    freeBuffers(volume);
    std::memset(volume, 0, sizeof *volume);
}

void clearVolumeInfoExtents(TVVolumeInfo* info) {
    if (!info) return;
    extent_list_free(info->extents);
    info->extents = nullptr;
    extent_table_free(&info->physicalExtents);
    info->physicalExtentCount = 0;
}

void clearVolumeInfo(TVVolumeInfo* info) {
    if (!info) return;
    // Must come before the zeroing, which would lose the pointers.
    clearVolumeInfoExtents(info);
    std::memset(info, 0, sizeof *info);
}
