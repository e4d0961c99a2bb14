#include "app/volumes/native/native_disk_queries.h"
#include "platform/files/path_names.h"

#include <cerrno>
#include <cstdint>
#include <span>
#include <utility>

#include "app/runtime/blocking_work.h"
#include "base/errors/platform_error.h"
#include "platform/disks/native_disk_inventory.h"

namespace tessarine {

AttachedImage attachedImageOf(const LoopImage& image) {
    AttachedImage attached;
    if (image.backingFile) attached.path = normalizePath(*image.backingFile);
    for (const LoopImageEntity& entity : image.entities) {
        if (!attached.device || entity.device < *attached.device) attached.device = entity.device;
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

std::vector<std::string> imageVolumeCandidates(std::string_view output, const NativeTVCImage& image,
                                               bool requireCompleteAPFS) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(output.data());
    return TVCNativeDiskInventory::candidates(std::span<const uint8_t>(bytes, output.size()), image.device,
                                              requireCompleteAPFS);
}

QCoro::Task<std::vector<std::string>> diskutilListImage(NativeToolRun run, NativeTVCImage image,
                                                        bool requireCompleteAPFS) {
    QCoro::Task<ProcessResult> running = run(kNativeDiskTool, {"list", "-plist"}, kNativeQueryTimeout);
    ProcessResult result = co_await std::move(running);
    if (result.status != 0) throw PlatformError::posix(EIO);
    auto select = [output = std::move(result.output), image = std::move(image), requireCompleteAPFS] {
        return imageVolumeCandidates(output, image, requireCompleteAPFS);
    };
    QCoro::Task<std::vector<std::string>> selecting = runBlockingWork(WorkPriority::userInitiated, std::move(select));
    co_return co_await std::move(selecting);
}

}  // namespace tessarine
