/*
 * Compares recorded images and registrations with the present state of the system before other
 * steps rely on them. The image check sets a fresh identity lookup against the record, and the
 * claimant check joins the registry's answer with a scan for extension processes. The file-system
 * readers fix a device name first and take the disk's facts later. No result is kept, so an answer
 * describes only the moment of the call.
 */
#include "app/volumes/native/native_image_checks.h"

#include <cerrno>
#include <utility>

#include "app/records/claimant_retirement.h"
#include "app/runtime/blocking_work.h"
#include "base/errors/platform_error.h"
#include "platform/log/unified_log.h"

namespace tessarine {
namespace {

[[noreturn]] void stale() { throw PlatformError::posix(ESTALE); }

}  // namespace

void checkNativeImageIdentity(const NativeTVCImage& image) {
    if (!image.registryEntryID) {
        if (image.bootSessionUUID) stale();
        return;
    }
    if (!image.bootSessionUUID) stale();
    // The prefix must be there before the next step cuts it off by length.
    if (!std::string_view(image.device).starts_with(kNativeDevicePrefix)) stale();
    const SectorProbeBlockIdentity current =
        SectorProbeBlockIdentity::forDevice(std::string_view(image.device).substr(kNativeDevicePrefix.size()));
    // Both parts have to match, since the entry number is only meaningful within the boot it was
    // recorded in.
    if (current.registryEntryID != *image.registryEntryID || current.bootSessionUUID != *image.bootSessionUUID) stale();
}

QCoro::Task<void> verifyNativeImageIdentity(NativeTVCImage image) {
    auto check = [image = std::move(image)] { checkNativeImageIdentity(image); };
    QCoro::Task<void> checking = runBlockingWork(WorkPriority::userInitiated, std::move(check));
    co_await std::move(checking);
}

NativeFileSystemReader nativeDeviceFileSystem(std::string device) {
    return [device = std::move(device)](const DiskFacts& facts) {
        return TVCNativeDiskInventory::fileSystem(facts, device, true);
    };
}

NativeFileSystemReader nativeBSDNameFileSystem(std::string bsdName) {
    return nativeDeviceFileSystem(std::string(kNativeDevicePrefix) + bsdName);
}

bool noClaimingWorkerSurvives(const SectorProbeRegistration& registration) {
    // The scan is by owner, not by registration, so a process serving another registration of the
    // same owner also makes this false.
    if (!fileSystemExtensionProcesses(registration.owner).empty()) return false;
    unifiedLog("com.ombrix.tessarinemount", "sector-retirement", LogLevel::error,
               "sector retirement request=" + registration.requestID.text() +
                   ": no claiming FSKit worker survives; filesystem health after an unclean exit is not certified");
    return true;
}

bool retireExitedClaimantHook(const SectorProbeRegistration& registration) {
    // The predicate captures its own copy and so does not depend on the caller's reference.
    const SectorProbeRegistration copy = registration;
    return SectorProbeRegistry::retireExitedClaimant(copy, [copy] { return noClaimingWorkerSurvives(copy); });
}

}  // namespace tessarine
