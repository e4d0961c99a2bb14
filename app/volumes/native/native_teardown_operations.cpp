#include "app/volumes/native/native_teardown_operations.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "app/runtime/blocking_work.h"
#include "app/volumes/native/native_image_checks.h"
#include "app/volumes/native/native_transport_image.h"
#include "base/errors/platform_error.h"
#include "platform/files/unique_fd.h"

namespace tessarine {
namespace {

// Opens the served image read-write and syncs it; a failing close is of no
// consequence once the sync succeeded.
void flushServedImage(const StorageURL& rawImage) {
    UniqueFd image{::open(rawImage.path().c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC)};
    if (image.get() < 0) throw PlatformError::posix(errno > 0 ? errno : EIO);
    if (::fsync(image.get()) != 0) throw PlatformError::posix(errno > 0 ? errno : EIO);
}

}  // namespace

void NativeTeardownOperations::fillDefaults() {
    if (!blockIdentity)
        blockIdentity = [](std::string bsdName) { return SectorProbeBlockIdentity::forDevice(bsdName); };
    if (!flushImage) flushImage = flushServedImage;
    if (!checkImageIdentity) checkImageIdentity = [](NativeTVCImage image) { checkNativeImageIdentity(image); };
    if (!recordedTransport) {
        NativeTransportOperations transport;
        transport.listImages = listImages;
        transport.detachImage = detachImage;
        transport.log = log;
        transport.fillDefaults();
        recordedTransport = [transport](StorageURL url, SectorProbeRegistration registration) {
            return recordedTransportImage(transport, std::move(url), std::move(registration));
        };
    }
}

std::optional<std::string> expectedServiceSource(const NativeTeardownSession& session) {
    if (!session.blockTransport) return session.containerURL.path();
    if (!session.transportImage || !*session.transportImage) return std::nullopt;
    return (*session.transportImage)->device;
}

QCoro::Task<std::optional<NativeTVCServiceMount>> findServiceMountOffMain(const NativeTeardownOperations& operations,
                                                                          RawServiceMountQuery query) {
    auto find = [find = operations.findServiceMount, query = std::move(query)] { return find(query); };
    QCoro::Task<std::optional<NativeTVCServiceMount>> finding =
        runBlockingWork(WorkPriority::userInitiated, std::move(find));
    co_return co_await std::move(finding);
}

}  // namespace tessarine
