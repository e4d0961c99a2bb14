/*
 * Detaches the disk behind a session's raw image and waits until the image listing no longer shows
 * it. The raw path comes from the image record or, without one, from the service mount that is
 * found. That path must lead to a single attached image, whose device is then checked against the
 * record and detached. When there is no mount or no attached image, the task ends without an
 * error, as there is nothing to detach.
 */
#include "app/volumes/native/native_image_detach.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "app/runtime/blocking_work.h"
#include "base/errors/platform_error.h"

namespace tessarine {
namespace {

using namespace std::chrono_literals;

// The kernel defers the detach of a device another process still holds open
// (udev's probe after the unmount, say); the image leaves the listing once
// that opener lets go.
constexpr int kDetachListings = 20;
// Twenty listings have nineteen pauses between them, so the pauses add up to at most 19 x 250 ms =
// 4.75 s, besides the time the listings take.
constexpr auto kDetachListingPause = 250ms;

[[noreturn]] void failImageDetach(int code) { throw PlatformError::posix(code); }

std::vector<AttachedImage> imagesOfRawFile(const std::vector<AttachedImage>& images, const std::string& rawPath) {
    std::vector<AttachedImage> matching;
    for (const AttachedImage& attached : images)
        if (attached.path && *attached.path == rawPath) matching.push_back(attached);
    return matching;
}

}  // namespace

QCoro::Task<void> detachImageDevice(NativeDiskQueries& host, NativeTeardownOperations& operations,
                                    NativeTeardownSession session, std::optional<StorageURL> serviceURL,
                                    std::optional<NativeTVCImage> image, SectorProbeRegistration registration,
                                    std::optional<NativeTVCServiceIdentity> identity, bool force) {
    // Force is only ever used on an image the record proves; an identity
    // recorded in part proves nothing.
    if (force && !image) failImageDetach(ESTALE);
    // Compares presence, not values: a record with both parts or with neither goes on.
    if (image && image->registryEntryID.has_value() != image->bootSessionUUID.has_value()) failImageDetach(ESTALE);

    // Recalls the transport only when the session has a place for it that is still empty. This
    // must come before the service lookup, which derives its expected source from the session.
    if (session.blockTransport && session.transportImage && !*session.transportImage) {
        QCoro::Task<std::optional<NativeTVCTransportImage>> recalling =
            operations.recordedTransport(session.containerURL, registration);
        *session.transportImage = co_await std::move(recalling);
    }

    std::string rawPath;
    if (image) {
        rawPath = image->rawURL.path();
    } else {
        QCoro::Task<std::optional<NativeTVCServiceMount>> looking = findServiceMountOffMain(
            operations,
            {serviceURL, registration.requestID, registration.readOnly, identity, expectedServiceSource(session)});
        const std::optional<NativeTVCServiceMount> service = co_await std::move(looking);
        // Without a mount there is no raw path to search for; the checkpoint is not reported on
        // this way out.
        if (!service) co_return;
        rawPath = service->url.path() + "/disk.raw";
    }

    QCoro::Task<std::vector<AttachedImage>> listing = diskImageInfo([&host] { return host.listImages(); });
    const std::vector<AttachedImage> matching = imagesOfRawFile(co_await std::move(listing), rawPath);
    if (matching.empty()) co_return;
    if (matching.size() > 1 || !matching.front().device) failImageDetach(ESTALE);
    const std::string device = *matching.front().device;
    // If the record names "/dev/loop4" but the raw file is now attached as "/dev/loop7", the
    // record no longer describes this attachment, and nothing is detached.
    if (image && device != image->device) failImageDetach(ESTALE);

    // Device names are reused, so a matching name is not enough; the identity is checked right
    // before the detach. Without a record, the device rests on the path match alone.
    if (image) {
        auto check = [&operations, recorded = *image] { operations.checkImageIdentity(recorded); };
        QCoro::Task<void> checking = runBlockingWork(WorkPriority::userInitiated, std::move(check));
        co_await std::move(checking);
    }

    QCoro::Task<DiskToolAnswer> detaching = operations.detachImage(device, force, kImageDetachTimeout);
    // Every non-zero status becomes EBUSY, and the listing is then not polled.
    if ((co_await std::move(detaching)).status != 0) failImageDetach(EBUSY);

    for (int listing = 1;; ++listing) {
        QCoro::Task<std::vector<AttachedImage>> relisting = diskImageInfo([&host] { return host.listImages(); });
        const std::vector<AttachedImage> relisted = co_await std::move(relisting);
        if (imagesOfRawFile(relisted, rawPath).empty()) break;
        // Tested after the listing has been searched, so the twentieth look still counts and no
        // pause follows it.
        if (listing == kDetachListings) failImageDetach(EBUSY);
        QCoro::Task<void> pausing = operations.sleep(kDetachListingPause);
        co_await std::move(pausing);
    }
    QCoro::Task<void> reporting = operations.checkpoint("image-detached", registration.requestID);
    co_await std::move(reporting);
}

}  // namespace tessarine
