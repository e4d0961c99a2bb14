// Opening a container: decode the volume through the password getter, then
// mount its file system, NTFS first and FAT/exFAT second.
#include "engine/container/engine_status.h"
#include "engine/container/getters/pwd_get.h"
#include "engine/container/header/qkghost_header.h"
#include "engine/container/storage/file_system_drivers.h"
#include "engine/container/storage/tv_container.h"
#include "engine/container/volume/helper_context.h"
#include "engine/container/volume/itv_volume.h"
#include "engine/container/volume/password_operations.h"
#include "engine/contracts/drive_table.h"
#include "engine/contracts/ichannel.h"
#include "engine/contracts/ifile_system.h"
#include "engine/contracts/progress_actor.h"
#include "engine/crypto/base/engine_log.h"

namespace {

// A mounted file system over the container's volume, or none. NTFS is tried
// first; a volume it does not take goes to FAT/exFAT.
iFileSystem* mountVolume(cTVContainer* container) {
    const FileSystemDrivers& drivers = storage_fileSystemDrivers();
    if (drivers.ntfs) {
        if (iFileSystem* ntfs = drivers.ntfs(container->volume)) {
            // Set before mounting, as the driver needs its slot by then. The FAT/exFAT attempt
            // asks for a free slot again instead of reusing this one.
            ntfs->driveIndex = driveTableFirstFree();
            if (ntfs->mountFS() == 0) return ntfs;
            delete ntfs;
        }
    }
    iFileSystem* fat = drivers.fat ? drivers.fat(container->volume) : nullptr;
    if (!fat) {
        ENGINE_LOG_ERROR("Assertion! FAT mountFS() error %d ", TV_NOT_RECOGNISED);
        return nullptr;
    }
    fat->driveIndex = driveTableFirstFree();
    const int r = fat->mountFS();
    if (r == 0) return fat;
    // The comparison protects a slot that by now names a different volume.
    if (driveTableVolume(fat->driveIndex) == container->volume) driveTableSet(fat->driveIndex, nullptr);
    ENGINE_LOG_ERROR("Assertion! FAT mountFS() error %d ", r);
    if (fat->unMountFSSave() == 0) delete fat;
    return nullptr;
}

// Hands the header that opened the container to the container, with the
// unlocked data block that its key operations work from.
void cacheHeader(cTVContainer* container, TVHelperContext* context) {
    // Without a header, or with one the context does not own, there is nothing to hand over.
    if (!context->header || context->headerBorrowed) return;
    // Only this header type receives the data block; another kind is handed over without it. The
    // bytes are copied first and then wiped from the context, leaving the header's copy for later
    // key operations.
    if (auto* current = dynamic_cast<qkghost::QKGHOST_Header*>(context->header)) {
        current->dataBlock.assign(context->keyData.data(), context->keyData.length());
        context->keyData.wipeAndEmpty();
    }
    // From here the container's destructor deletes the header, so the flag marks it as no longer
    // the context's own.
    context->headerBorrowed = 1;
    container->header = context->header;
}

}  // namespace

// Decodes first, then settles write access, mounts, and finally opens the root as proof. Errors
// are reduced to the ContainerOpenResult codes, with the decoder's own code kept in status.
int openStorageWithPasswordGetter(cTVContainer* container, cPwdGet* getter, cProgressActor* progress, uint8_t readOnly,
                                  uint32_t* flags) {
    if (!container || !container->mainChannel) {
        ENGINE_LOG_ERROR("m_channel == 0");
        return kContainerNoChannel;
    }
    if (!getter) return kContainerFailed;
    if (container->secondChannel) getter->setUserData(container->secondChannel);
    container->dropFileSystem();
    // Starts read-only; the real setting is made only after decoding, when the size of the data
    // area is known.
    container->renewVolume(true);

    cMemBlockT<TVHelperContext> block;
    TVHelperContext* context = block.get();
    if (!context) return kContainerNoMemory;
    context->volume = container->volume;
    context->channel = container->mainChannel;
    context->openMode = kOpenModeDecode;
    context->passwordGetter = getter;
    context->progress = progress;
    // Moves a header from an earlier open into the context. Clearing the container's pointer
    // prevents two owners, and a failed open then leaves the container without a header.
    if (container->header) {
        context->header = container->header;
        container->header = nullptr;
    }

    const int r = TVDecodeVolume_pwdObj(context);
    container->status = r;
    if (r != TV_OK) {
        ENGINE_LOG_ERROR("Assertion! TVDecodeVolume_pwdObj() error %d ", r);
        container->dropVolume();
        // Only a wrong password keeps a distinct result, so a caller can tell it from other
        // decoding failures.
        return r == TV_WRONG_PASSWORD ? kContainerWrongPassword : kContainerFailed;
    }
    if (progress && (!progress->beginStage("Please wait for file system mounting.") || !progress->step(false)))
        return kContainerCancelled;

    bool forceReadOnly = readOnly != 0;
    if (flags) {
        // The test runs only for a caller that passes flags, and a hidden volume is flagged
        // without being measured. With dataOffset 4096, dataSize 1000000 and a file of 900000
        // bytes, 895904 remain, so the file is short. Comparing size with dataOffset first keeps
        // the unsigned subtraction from wrapping.
        const int64_t size = container->mainChannel->getSize();
        const TVVolume& decoded = *container->volume;
        if (context->volumeInfo.hidden) {
            *flags |= kStorageFlagHidden;
        } else if (size < 0 || uint64_t(size) < decoded.dataOffset ||
                   uint64_t(size) - decoded.dataOffset < decoded.dataSize) {
            // Short of the end of its data area: the missing sectors can only
            // be read (as failures), never written.
            *flags |= kStorageFlagShortFile;
            forceReadOnly = true;
        }
    }
    // Has to be settled before mountVolume, since the drivers work on this volume from then on.
    container->volume->readOnly = forceReadOnly ? 1 : 0;

    container->fileSystem = mountVolume(container);
    if (!container->fileSystem) {
        container->dropVolume();
        return kContainerFailed;
    }
    // A mount alone does not count as opened: the root must also be listable. The header is handed
    // over only after that, so a failure here leaves none in the container.
    if (iDirectoryObject* root = container->fileSystem->findOpenTracked("", "*")) {
        container->fileSystem->findCloseTracked(root);
        cacheHeader(container, context);
        return kContainerOpened;
    }
    ENGINE_LOG_ERROR("Assertion! findOpen Error");
    // File system before volume, because it still refers to the volume while unmounting.
    container->dropFileSystem();
    container->dropVolume();
    return kContainerNoRoot;
}
