#include "app/volumes/system/mount_discovery.h"

#include <cerrno>

#include "app/volumes/system/kernel_mounts.h"
#include "base/errors/platform_error.h"
#include "engine/interface/policy/storage_url.h"

namespace tessarine {
namespace {

constexpr std::chrono::seconds kToolTimeout{15};

struct ToolOutputs {
    ProcessResult images;
    ProcessResult mounts;
};

QCoro::Task<ToolOutputs> runBoth(const ToolRun& run) {
    // Both start before either is awaited: they run side by side, and both
    // are awaited even when the first failed.
    auto images = run("/usr/bin/hdiutil", {"info", "-plist"}, kToolTimeout);
    auto mounts = run("/sbin/mount", {}, kToolTimeout);
    ToolOutputs outputs;
    outputs.images = co_await std::move(images);
    outputs.mounts = co_await std::move(mounts);
    co_return outputs;
}

bool imageListReadable(const std::string& output) {
    auto list = parsePropertyListOutput(output);
    if (!list || !list->is_object() || list->empty()) return false;
    auto images = list->find("images");
    if (images == list->end() || !images->is_array()) return false;
    for (const auto& image : *images)
        if (!image.is_object()) return false;
    return true;
}

}  // namespace

QCoro::Task<std::vector<std::string>> readOnlyTVCSourcePaths(ToolRun run) {
    const ToolOutputs outputs = co_await runBoth(run);
    if (outputs.images.status != 0 || outputs.mounts.status != 0) {
        const bool timedOut =
            outputs.images.status == ProcessResult::kTimedOut || outputs.mounts.status == ProcessResult::kTimedOut;
        throw PlatformError::posix(timedOut ? ETIMEDOUT : EIO);
    }
    if (!imageListReadable(outputs.images.output)) throw PlatformError::posix(EIO);
    std::vector<std::string> paths;
    for (const auto& image : parseAttachedImages(outputs.images.output))
        if (image.path) paths.push_back(*image.path);
    for (const auto& mount : parseModuleMountLines(outputs.mounts.output)) {
        if (!mount.source.empty() && mount.source.front() == '/') {
            paths.push_back(mount.source);
        } else if (auto url = StorageURL::parse(mount.source); url && url->isFileURL()) {
            paths.push_back(url->path());
        }
    }
    co_return paths;
}

QCoro::Task<std::vector<AttachedImage>> existingTVCMounts(ToolRun run, std::string mountRoot) {
    const ToolOutputs outputs = co_await runBoth(run);
    if (outputs.images.status != 0 || outputs.mounts.status != 0) throw PlatformError::posix(EIO);
    if (!imageListReadable(outputs.images.output)) throw PlatformError::posix(EIO);
    co_return combineExistingTVCMounts(parseAttachedImages(outputs.images.output),
                                       parseModuleMountLines(outputs.mounts.output), mountRoot);
}

}  // namespace tessarine
