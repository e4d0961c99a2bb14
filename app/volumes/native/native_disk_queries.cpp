#include "app/volumes/native/native_disk_queries.h"

#include <cerrno>
#include <cstdint>
#include <span>
#include <utility>

#include "app/runtime/blocking_work.h"
#include "base/errors/platform_error.h"
#include "platform/disks/native_disk_inventory.h"

namespace tessarine {

std::vector<AttachedImage> parseDiskImageInfo(std::string_view output) {
    const std::optional<nlohmann::json> list = parsePropertyListOutput(output);
    if (!list) throw PlatformError::posix(EIO);
    const auto images = list->find("images");
    if (images == list->end() || !images->is_array()) throw PlatformError::posix(EIO);
    for (const auto& image : *images)
        if (!image.is_object()) throw PlatformError::posix(EIO);
    return parseAttachedImages(output);
}

QCoro::Task<std::vector<AttachedImage>> diskImageInfo(NativeToolRun run) {
    QCoro::Task<ProcessResult> running = run(kNativeImageTool, {"info", "-plist"}, kNativeQueryTimeout);
    ProcessResult result = co_await std::move(running);
    if (result.status != 0) throw PlatformError::posix(EIO);
    auto parse = [output = std::move(result.output)] { return parseDiskImageInfo(output); };
    QCoro::Task<std::vector<AttachedImage>> parsing = runBlockingWork(WorkPriority::userInitiated, std::move(parse));
    co_return co_await std::move(parsing);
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

QCoro::Task<std::vector<AttachedImage>> attachedImagesViaTool(NativeToolRun run) {
    QCoro::Task<ProcessResult> running = run(kNativeImageTool, {"info", "-plist"}, kNativeQueryTimeout);
    ProcessResult result = co_await std::move(running);
    co_return parseAttachedImages(result.output);
}

}  // namespace tessarine
