#include "app/volumes/system/live_native_lifecycle_inventory.h"

#include <utility>

#include "app/volumes/native/native_image_checks.h"
#include "app/volumes/system/live_native_teardown.h"
#include "registry/sector_probe_registry.h"

namespace tessarine {

LiveNativeLifecycleInventory::LiveNativeLifecycleInventory(std::shared_ptr<MountHost> host,
                                                           std::shared_ptr<NativeRoutePort> native)
    : host_(std::move(host)), native_(std::move(native)) {}

QCoro::Task<std::vector<LoopImage>> LiveNativeLifecycleInventory::listImages() { return host_->listImages(); }

QCoro::Task<std::vector<DiskFacts>> LiveNativeLifecycleInventory::listDisks() { return host_->listDisks(); }

QCoro::Task<std::optional<DiskFacts>> LiveNativeLifecycleInventory::diskInfo(std::string node) {
    return host_->diskInfo(std::move(node));
}

QCoro::Task<bool> LiveNativeLifecycleInventory::volumePresent(NativeTVCVolume volume) {
    return native_->nativeVolumePresent(std::move(volume));
}

std::optional<NativeTVCServiceMount> LiveNativeLifecycleInventory::findServiceMount(RawServiceMountQuery query) {
    return findRawServiceMount(query);
}

std::optional<SectorProbeRegistration> LiveNativeLifecycleInventory::loadIntent(Uuid requestID) {
    return SectorProbeRegistry::loadIntent(requestID);
}

void LiveNativeLifecycleInventory::checkImageIdentity(NativeTVCImage image) { checkNativeImageIdentity(image); }

}  // namespace tessarine
