#include "app/volumes/system/mount_discovery.h"

#include <cerrno>

#include "app/volumes/system/kernel_mounts.h"
#include "base/errors/platform_error.h"
#include "engine/interface/policy/storage_url.h"

namespace tessarine {
namespace {

constexpr std::chrono::seconds kToolTimeout{15};

struct Listings {
    // None when the images could not be listed.
    std::optional<std::vector<AttachedImage>> images;
    ProcessResult mounts;
};

QCoro::Task<Listings> listBoth(const NativeImageListing& listImages, const ToolRun& run) {
    // Both start before either is awaited: they run side by side, and both
    // are awaited even when the first failed.
    auto images = listImages();
    auto mounts = run("/sbin/mount", {}, kToolTimeout);
    Listings listings;
    try {
        listings.images = attachedImagesOf(co_await std::move(images));
    } catch (const std::exception&) {
        // Left empty: the scans fail with EIO.
    }
    listings.mounts = co_await std::move(mounts);
    co_return listings;
}

}  // namespace

QCoro::Task<std::vector<std::string>> readOnlyTVCSourcePaths(NativeImageListing listImages, ToolRun run) {
    const Listings listings = co_await listBoth(listImages, run);
    if (listings.mounts.status == ProcessResult::kTimedOut) throw PlatformError::posix(ETIMEDOUT);
    if (!listings.images || listings.mounts.status != 0) throw PlatformError::posix(EIO);
    std::vector<std::string> paths;
    for (const auto& image : *listings.images)
        if (image.path) paths.push_back(*image.path);
    for (const auto& mount : parseModuleMountLines(listings.mounts.output)) {
        if (!mount.source.empty() && mount.source.front() == '/') {
            paths.push_back(mount.source);
        } else if (auto url = StorageURL::parse(mount.source); url && url->isFileURL()) {
            paths.push_back(url->path());
        }
    }
    co_return paths;
}

QCoro::Task<std::vector<AttachedImage>> existingTVCMounts(NativeImageListing listImages, ToolRun run,
                                                          std::string mountRoot) {
    const Listings listings = co_await listBoth(listImages, run);
    if (!listings.images || listings.mounts.status != 0) throw PlatformError::posix(EIO);
    co_return combineExistingTVCMounts(*listings.images, parseModuleMountLines(listings.mounts.output), mountRoot);
}

}  // namespace tessarine
