/*
 * Wraps the mount host's disk queries for the steps of the native route. Each coroutine awaits one
 * query, turns whatever it throws into EIO, and then reduces the answer to what the route needs.
 * The reduction runs outside the try block, so errors from the inventory's choice of candidates
 * keep their own codes.
 */
#include "app/volumes/native/native_disk_queries.h"
#include "platform/files/path_names.h"

#include <cerrno>
#include <utility>

#include "base/errors/platform_error.h"
#include "platform/disks/native_disk_inventory.h"

namespace tessarine {

AttachedImage attachedImageOf(const LoopImage& image) {
    AttachedImage attached;
    if (image.backingFile) attached.path = normalizePath(*image.backingFile);
    for (const LoopImageEntity& entity : image.entities) {
        // A name sorts before its own extensions, so "/dev/loop4" wins over "/dev/loop4p1" and the
        // whole disk is chosen whatever the order of the entities. An image without entities keeps
        // no device.
        if (!attached.device || entity.device < *attached.device) attached.device = entity.device;
        // Taken in listing order, independently of the device chosen above, so the mount point may
        // belong to a partition while the device is the whole disk.
        if (!attached.mountPoint) attached.mountPoint = entity.mountPoint;
    }
    attached.readOnly = image.readOnly;
    return attached;
}

std::vector<AttachedImage> attachedImagesOf(const std::vector<LoopImage>& images) {
    std::vector<AttachedImage> attached;
    for (const LoopImage& image : images) attached.push_back(attachedImageOf(image));
    return attached;
}

QCoro::Task<std::vector<AttachedImage>> diskImageInfo(NativeImageListing listImages) {
    std::vector<LoopImage> images;
    try {
        QCoro::Task<std::vector<LoopImage>> listing = listImages();
        images = co_await std::move(listing);
    } catch (...) {
        throw PlatformError::posix(EIO);
    }
    co_return attachedImagesOf(images);
}

QCoro::Task<DiskFacts> describeDisk(NativeDiskInfo diskInfo, std::string node) {
    std::optional<DiskFacts> facts;
    try {
        QCoro::Task<std::optional<DiskFacts>> describing = diskInfo(std::move(node));
        facts = co_await std::move(describing);
    } catch (...) {
        throw PlatformError::posix(EIO);
    }
    // A missing device and a failed query both end in EIO, so callers cannot tell them apart.
    if (!facts) throw PlatformError::posix(EIO);
    co_return std::move(*facts);
}

QCoro::Task<std::vector<std::string>> imageVolumeCandidates(NativeDiskListing listDisks, NativeTVCImage image,
                                                            bool requireCompleteAPFS) {
    std::vector<DiskFacts> disks;
    try {
        QCoro::Task<std::vector<DiskFacts>> listing = listDisks();
        disks = co_await std::move(listing);
    } catch (...) {
        throw PlatformError::posix(EIO);
    }
    co_return TVCNativeDiskInventory::candidates(disks, image.device, requireCompleteAPFS);
}

}  // namespace tessarine
