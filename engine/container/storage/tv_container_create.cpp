// Creating a container: header and key, a random data area, the header
// written, and a FAT/exFAT file system formatted on the new volume.
#include <cstdio>

#include "engine/container/engine_status.h"
#include "engine/container/getters/pwd_get.h"
#include "engine/container/keymaterial/seed_pool.h"
#include "engine/container/storage/file_system_drivers.h"
#include "engine/container/storage/tv_container.h"
#include "engine/container/volume/container_creation.h"
#include "engine/container/volume/helper_context.h"
#include "engine/container/volume/itv_volume.h"
#include "engine/contracts/drive_table.h"
#include "engine/contracts/ichannel.h"
#include "engine/contracts/ifile_system.h"
#include "engine/contracts/progress_actor.h"
#include "engine/crypto/base/engine_log.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/ciphers/random_fill.h"

namespace {

// What the key generator draws from the seed pool for one new volume key.
constexpr uint32_t kVolumeSeedBytes = 128;

// The new key must not rest on the caller's seed alone: its bytes are folded
// into bytes of the random source, and the result goes to the seed pool.
void loadSeedPool(const uint8_t* seed, int32_t seedLength) {
    uint8_t mixed[kVolumeSeedBytes];
    random_fill(mixed, sizeof mixed);
    // The index wraps at 128, so a longer seed is folded in completely: seed byte 130 is XORed
    // into mixed[2]. A null seed or a length of 0 or less leaves the random bytes as they are.
    for (int32_t i = 0; seed && i < seedLength; ++i) mixed[uint32_t(i) % sizeof mixed] ^= seed[i];
    seed_pool_add(mixed, sizeof mixed);
    // The pool has its input by now, so the local copy of the key material is erased before the
    // stack frame is reused.
    secure_wipe(mixed, sizeof mixed);
}

// Inverts the answer of notify: its 0 becomes 1 and anything else becomes 0. Without a progress
// object the result is 1.
int progressPercentCallback(uint64_t done, uint64_t total, cProgressActor* progress) {
    if (!progress) return 1;
    // The product is taken in 128 bits because done * 100 can exceed 64 bits for huge sizes. With
    // done 3 and total 8 the result is 37; a total of 0 counts as 100 and avoids the division.
    const int32_t percent = total ? int32_t(static_cast<unsigned __int128>(done) * 100 / total) : 100;
    char text[16];
    std::snprintf(text, sizeof text, "%d", int(percent));
    return progress->notify(text, percent, 100) == 0 ? 1 : 0;
}

// Ties both clearing calls to scope exit, so each early return in the creation function performs
// them.
struct StackContext {
    TVHelperContext context{};
    ~StackContext() {
        clearHelperContext(&context);
        clearHelperContextVolume(&context.volumeState);
    }
};

// Mounts and formats a FAT/exFAT file system on the new volume: 0, or the
// failing step's result.
int formatVolume(cTVContainer* container) {
    const FileSystemDrivers& drivers = storage_fileSystemDrivers();
    iFileSystem* fat = drivers.fat ? drivers.fat(container->volume) : nullptr;
    if (!fat) {
        ENGINE_LOG_ERROR("MakeFS %d", TV_NOT_RECOGNISED);
        return kContainerFailed;
    }
    // The slot has to be chosen before mountFS, because the driver records its volume there while
    // mounting.
    fat->driveIndex = driveTableFirstFree();
    int r = fat->mountFS();
    if (r != 0) {
        // Clears the slot only if it still names this volume, so an entry belonging to another
        // volume survives.
        if (driveTableVolume(fat->driveIndex) == container->volume) driveTableSet(fat->driveIndex, nullptr);
    } else {
        // Formatting needs a mounted file system, so makeFS runs only after mountFS has answered
        // 0.
        r = fat->makeFS();
    }
    if (r != 0) {
        fat->unMountFS();
        delete fat;
        ENGINE_LOG_ERROR("MakeFS %d", r);
        return kContainerFailed;
    }
    container->fileSystem = fat;
    // Opening the root proves the fresh file system usable. If that fails, the pointer in the
    // container is reset after the delete, or the container's destructor would meet a dead object.
    iDirectoryObject* root = findOpenSave(fat, "");
    if (!root) {
        fat->unMountFS();
        delete fat;
        container->fileSystem = nullptr;
        ENGINE_LOG_ERROR("Error in opening root folder");
        return kContainerFailed;
    }
    fat->findCloseTracked(root);
    return TV_OK;
}

}  // namespace

// The steps build on each other: key and header, random data area, optional data block, header
// saved to the channel, then the file system. Each failure after TVCreateContainer but before
// formatting releases the volume.
int createStorageFileWithPasswordGetter(cTVContainer* container, cPwdGet* getter, const uint8_t* seed,
                                        int32_t seedLength, uint64_t size, cProgressActor* progress) {
    if (!container || !getter) return kContainerFailed;
    container->dropFileSystem();
    // Writable from the start, since the random fill and the formatting both write to this volume.
    container->renewVolume(false);
    // Has to precede TVCreateContainer, whose new volume key draws on the pool.
    loadSeedPool(seed, seedLength);
    getter->create.containerSize = size;
    // With a data block only 0x4000 or 256 iterations are accepted; the test stands before any
    // step that uses the channel.
    if (getter->storeDataBlock == 1 && getter->create.iterations != 0x4000 && getter->create.iterations != 256)
        return kContainerFailed;

    StackContext stack;
    TVHelperContext* context = &stack.context;
    context->volume = container->volume;
    context->channel = container->mainChannel;
    context->openMode = kOpenModeReadWrite;
    context->passwordGetter = getter;

    int r = TVCreateContainer(context);
    // The caller sees only kContainerFailed, while the detailed code stays in status.
    container->status = r;
    if (r != TV_OK) {
        ENGINE_LOG_ERROR("%d", r);
        return kContainerFailed;
    }
    r = TVFillVolumeRandom(container->volume, progressPercentCallback, progress);
    if (r != TV_OK) {
        TVReleaseVolume(container->volume);
        // Gives a failed write of the data area its own creation result, 5; other errors pass
        // unchanged.
        if (r == TV_CHANNEL_ERROR) r = kContainerDataAreaUnwritable;
        container->status = r;
        ENGINE_LOG_ERROR("%d", r);
        return r;
    }
    if (getter->storeDataBlock == 1) {
        if (!context->header) {
            container->status = TV_INVALID;
            TVReleaseVolume(container->volume);
            return TV_INVALID;
        }
        // Must come before saveToChannel, so that the header written out already includes the
        // encrypted data block.
        r = context->header->encryptHeaderWithDataBlock(context->keyData.data(), uint64_t(context->keyData.length()));
        if (r != TV_OK) {
            TVReleaseVolume(container->volume);
            return r;
        }
    }
    r = context->header ? context->header->saveToChannel(container->mainChannel, kOpenModeReadWrite) : TV_INVALID;
    if (r != TV_OK) {
        if (!context->header) container->status = r;
        TVReleaseVolume(container->volume);
        ENGINE_LOG_ERROR("%d", r);
        return r;
    }
    return formatVolume(container);
}
