/*
 * Answers whether a session's volumes or its decrypted image are still in use, going from the
 * cheapest evidence to the most detailed. Recorded volumes are asked first; then the path of
 * "disk.raw" is settled, matched against the attached images, and the partitions of the one match
 * are checked for a mount point. Each stage can end the search early, and the answer false covers
 * both an idle graph and one that cannot be found. Doubt about which image is meant is thrown and
 * never answered with false.
 */
#include "app/volumes/native/native_lifecycle_inventory.h"

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "app/runtime/blocking_work.h"
#include "base/errors/platform_error.h"

namespace tessarine {

// The snapshot is taken by value, so the record stays unchanged across the awaits.
QCoro::Task<bool> retireNativeLifecycle(NativeDiskQueries& host, NativeLifecycleInventoryOperations& operations,
                                        NativeSessionSnapshot snapshot) {
    // The first present volume settles the answer, before any registration or image is looked up.
    for (const NativeTVCVolume& volume : snapshot.volumes) {
        QCoro::Task<bool> asking = operations.volumePresent(volume);
        if (co_await std::move(asking)) co_return true;
    }

    // The current registration wins over the retired one, and the stored intent is loaded only
    // when the snapshot has neither.
    std::optional<SectorProbeRegistration> registration =
        snapshot.registration ? snapshot.registration : snapshot.retiredRegistration;
    if (!registration) {
        auto load = [&operations, requestID = snapshot.requestID] { return operations.loadIntent(requestID); };
        QCoro::Task<std::optional<SectorProbeRegistration>> loading =
            runBlockingWork(WorkPriority::userInitiated, std::move(load));
        registration = co_await std::move(loading);
    }
    // Applies even when the snapshot names an image: without a registration the search goes no
    // further.
    if (!registration) co_return false;

    StorageURL rawURL = StorageURL::fileURL("");
    if (snapshot.image) {
        rawURL = snapshot.image->rawURL;
    } else {
        // Only the record's identity proves the mount: neither a source nor a
        // private mount point is asked of it.
        RawServiceMountQuery query{snapshot.serviceURL,    registration->requestID,
                                   registration->readOnly, snapshot.serviceIdentity,
                                   std::nullopt,           false};
        auto find = [&operations, query = std::move(query)] { return operations.findServiceMount(query); };
        QCoro::Task<std::optional<NativeTVCServiceMount>> finding =
            runBlockingWork(WorkPriority::userInitiated, std::move(find));
        const std::optional<NativeTVCServiceMount> service = co_await std::move(finding);
        // Without the service mount there is no path by which an image could be matched.
        if (!service) co_return false;
        rawURL = StorageURL::fileURL(service->url.path() + "/disk.raw");
    }

    QCoro::Task<std::vector<AttachedImage>> listing = diskImageInfo([&host] { return host.listImages(); });
    std::vector<AttachedImage> attached;
    for (AttachedImage& image : co_await std::move(listing))
        if (image.path && *image.path == rawURL.path()) attached.push_back(std::move(image));
    if (attached.empty()) co_return false;
    // With two images of one file, the answer could be about the wrong one, so neither is picked.
    if (attached.size() > 1 || !attached.front().device) throw PlatformError::posix(ESTALE);

    // Without a recorded image, device and path are all that is known, and the identity check
    // below is skipped.
    NativeTVCImage image{*attached.front().device, rawURL, std::nullopt, std::nullopt, std::nullopt};
    if (snapshot.image) {
        // The device name is compared first, but a loop device name can be reused after a detach,
        // so the recorded identity is checked as well before any partition is read.
        if (image.device != snapshot.image->device) throw PlatformError::posix(ESTALE);
        image = *snapshot.image;
        auto check = [&operations, image] { operations.checkImageIdentity(image); };
        QCoro::Task<void> checking = runBlockingWork(WorkPriority::userInitiated, std::move(check));
        co_await std::move(checking);
    }

    QCoro::Task<std::vector<std::string>> partitioning =
        imageVolumeCandidates([&host] { return host.listDisks(); }, image, true);
    for (const std::string& partition : co_await std::move(partitioning)) {
        const std::string device = std::string(kNativeDevicePrefix) + partition;
        QCoro::Task<DiskFacts> describing =
            describeDisk([&host](std::string node) { return host.diskInfo(std::move(node)); }, device);
        const DiskFacts described = co_await std::move(describing);
        // Partitions without a file system or without a mount point are passed over; one mounted
        // partition is enough for true.
        const std::optional<TVCNativeDiskInventory::FileSystem> fileSystem = nativeDeviceFileSystem(device)(described);
        if (fileSystem && fileSystem->mountPoint) co_return true;
    }
    co_return false;
}

}  // namespace tessarine
