/*
 * Builds two views of what is mounted, source paths and combined mounts, from the same pair of
 * listings. Both coroutines go through listBoth, which turns a listing that threw into an empty
 * optional; they answer a missing half with EIO rather than with a partial result. They take the
 * listing functions by value, which keeps them alive in the coroutine frame while listBoth works
 * on references.
 */
#include "app/volumes/system/mount_discovery.h"

#include <cerrno>

#include "app/volumes/system/kernel_mounts.h"
#include "base/errors/platform_error.h"
#include "engine/interface/policy/storage_url.h"

namespace tessarine {
namespace {

// None where a listing failed: the scans fail with EIO.
struct Listings {
    std::optional<std::vector<AttachedImage>> images;
    std::optional<std::vector<ExistingFSKitMount>> mounts;
};

QCoro::Task<Listings> listBoth(const NativeImageListing& listImages, const ModuleMountListing& listModuleMounts) {
    // Both start before either is awaited: they run side by side, and both
    // are awaited even when the first failed.
    auto images = listImages();
    auto mounts = listModuleMounts();
    Listings listings;
    try {
        listings.images = attachedImagesOf(co_await std::move(images));
    } catch (const std::exception&) {
    }
    try {
        listings.mounts = co_await std::move(mounts);
    } catch (const std::exception&) {
    }
    co_return listings;
}

}  // namespace

QCoro::Task<std::vector<std::string>> readOnlyTVCSourcePaths(NativeImageListing listImages,
                                                             ModuleMountListing listModuleMounts) {
    const Listings listings = co_await listBoth(listImages, listModuleMounts);
    if (!listings.images || !listings.mounts) throw PlatformError::posix(EIO);
    std::vector<std::string> paths;
    for (const auto& image : *listings.images)
        if (image.path) paths.push_back(*image.path);
    for (const auto& mount : *listings.mounts) {
        if (!mount.source.empty() && mount.source.front() == '/') {
            paths.push_back(mount.source);
        } else if (auto url = StorageURL::parse(mount.source); url && url->isFileURL()) {
            paths.push_back(url->path());
        }
    }
    co_return paths;
}

QCoro::Task<std::vector<AttachedImage>> existingTVCMounts(NativeImageListing listImages,
                                                          ModuleMountListing listModuleMounts, std::string mountRoot) {
    const Listings listings = co_await listBoth(listImages, listModuleMounts);
    if (!listings.images || !listings.mounts) throw PlatformError::posix(EIO);
    co_return combineExistingTVCMounts(*listings.images, *listings.mounts, mountRoot);
}

}  // namespace tessarine
