#include "app/volumes/native/native_disk_queries.h"

#include <cerrno>
#include <utility>

#include "app/runtime/blocking_work.h"
#include "engine/interface/errors/platform_error.h"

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
    co_return co_await runBlockingWork(WorkPriority::userInitiated, std::move(parse));
}

QCoro::Task<std::vector<AttachedImage>> attachedImagesViaTool(NativeToolRun run) {
    QCoro::Task<ProcessResult> running = run(kNativeImageTool, {"info", "-plist"}, kNativeQueryTimeout);
    ProcessResult result = co_await std::move(running);
    co_return parseAttachedImages(result.output);
}

}  // namespace tessarine
