/*
 * Binds the steps of a service mount to the volume manager's live system: mounts go to its host,
 * lease activation to its protection service, and the rest to shared free functions. Most methods
 * pass the callee's task straight back, so failures reach the awaiting caller unchanged.
 */
#include "app/volumes/system/live_native_service_mount.h"

#include <utility>

#include "app/records/block_bindings.h"
#include "app/volumes/system/live_native_teardown.h"
#include "app/volumes/system/native_checkpoint_report.h"
#include "app/volumes/volume_manager.h"

namespace tessarine {

LiveNativeServiceMount::LiveNativeServiceMount(VolumeManager& manager, std::optional<StorageGuardMountLease> lease)
    : manager_(manager), lease_(std::move(lease)) {}

QCoro::Task<void> LiveNativeServiceMount::prepareFileSystemExtension() {
    return manager_.system().host->prepareFileSystemExtension();
}

QCoro::Task<void> LiveNativeServiceMount::mountBlockResource(std::string device, uint64_t registryEntryID,
                                                             bool readOnly) {
    return manager_.system().host->mountBlockResource(std::move(device), registryEntryID, readOnly);
}

QCoro::Task<NativeScopedAccess> LiveNativeServiceMount::securityScopedAccess(StorageURL url, bool) {
    // The URL comes back as given with a null second member, and the read-only flag is ignored
    // because the answer is the same either way.
    co_return NativeScopedAccess{url, nullptr};
}

QCoro::Task<StorageURL> LiveNativeServiceMount::mountPathResource(StorageURL url, bool writable,
                                                                  std::vector<std::string> options) {
    return manager_.system().host->mountPathResource(std::move(url), writable, std::move(options));
}

// Callers ask this before activateLease, which dereferences the lease without a check of its own;
// an object built with nullopt answers false.
bool LiveNativeServiceMount::hasLeaseActivation() const { return lease_.has_value(); }

QCoro::Task<void> LiveNativeServiceMount::activateLease(std::string mountPath) {
    return manager_.system().protection->guardActivate(*lease_, std::move(mountPath));
}

QCoro::Task<void> LiveNativeServiceMount::checkpoint(std::string stage, Uuid requestID) {
    return reportNativeCheckpoint(manager_, std::move(stage), requestID);
}

void LiveNativeServiceMount::storeBlockBinding(SectorProbeBlockBinding binding) {
    SectorProbeRegistry::storeBlockBinding(binding);
}

std::optional<NativeTVCServiceMount> LiveNativeServiceMount::findServiceMount(RawServiceMountQuery query) {
    return findRawServiceMount(query);
}

}  // namespace tessarine
