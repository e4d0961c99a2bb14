/*
 * Carries out a native session's teardown by passing each step to the volume manager's host, wait
 * and log, or to the free functions that prove mounts, devices and images. The steps that return a
 * task mostly hand on the callee's task without becoming coroutines themselves; recordedTransport
 * is the exception, since it owns an object the pending work uses. The mount look-up, identity
 * checks and image sync run directly in the caller.
 */
#include "app/volumes/system/live_native_teardown_operations.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "app/volumes/native/native_image_checks.h"
#include "app/volumes/native/native_transport_image.h"
#include "app/volumes/system/live_native_teardown.h"
#include "app/volumes/system/live_native_transport_operations.h"
#include "app/volumes/system/native_checkpoint_report.h"
#include "app/volumes/volume_manager.h"
#include "base/errors/platform_error.h"
#include "platform/files/unique_fd.h"

namespace tessarine {

QCoro::Task<std::optional<UnmountFailure>> LiveNativeTeardownOperations::unmountVolume(std::string mountPoint,
                                                                                       bool force) {
    return manager_.system().host->unmountVolume(std::move(mountPoint), force);
}

QCoro::Task<std::optional<UnmountFailure>> LiveNativeTeardownOperations::unmountVolumeAndFolder(std::string mountPoint,
                                                                                                bool force) {
    return manager_.system().host->unmountVolumeAndFolder(std::move(mountPoint), force);
}

QCoro::Task<DiskToolAnswer> LiveNativeTeardownOperations::detachImage(std::string device, bool force,
                                                                      std::optional<std::chrono::nanoseconds> timeout) {
    return manager_.system().host->detachImage(std::move(device), force, timeout);
}

QCoro::Task<void> LiveNativeTeardownOperations::sleep(std::chrono::nanoseconds duration) {
    return manager_.system().wait->sleep(duration);
}

void LiveNativeTeardownOperations::log(std::string line) { manager_.appendLog(line); }

QCoro::Task<void> LiveNativeTeardownOperations::checkpoint(std::string stage, Uuid requestID) {
    return reportNativeCheckpoint(manager_, std::move(stage), requestID);
}

// Scans the mount table anew on each call, so a repeated call after an unmount sees the new state.
// The scan blocks the calling thread.
std::optional<NativeTVCServiceMount> LiveNativeTeardownOperations::findServiceMount(RawServiceMountQuery query) {
    return findRawServiceMount(query);
}

SectorProbeBlockIdentity LiveNativeTeardownOperations::blockIdentity(std::string bsdName) {
    return SectorProbeBlockIdentity::forDevice(bsdName);
}

// A failing close is of no consequence once the sync succeeded.
void LiveNativeTeardownOperations::flushImage(StorageURL rawImage) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and without
    // O_CREAT a missing image is an error instead of a new empty file.
    UniqueFd image{::open(rawImage.path().c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC)};
    // EIO stands in when errno holds no positive code, so a failure is not reported as error 0.
    if (image.get() < 0) throw PlatformError::posix(errno > 0 ? errno : EIO);
    if (::fsync(image.get()) != 0) throw PlatformError::posix(errno > 0 ? errno : EIO);
}

void LiveNativeTeardownOperations::checkImageIdentity(NativeTVCImage image) { checkNativeImageIdentity(image); }

// Has to be a coroutine: `transport` lives in its frame until the awaited recall is done.
// Returning `recalling` directly, as the other steps do with their tasks, would destroy
// `transport` while the task could still be using it.
QCoro::Task<std::optional<NativeTVCTransportImage>> LiveNativeTeardownOperations::recordedTransport(
    StorageURL url, SectorProbeRegistration registration) {
    LiveNativeTransportOperations transport(manager_);
    QCoro::Task<std::optional<NativeTVCTransportImage>> recalling =
        recordedTransportImage(transport, std::move(url), std::move(registration));
    co_return co_await std::move(recalling);
}

}  // namespace tessarine
