/*
 * Answers the lifecycle owner's questions by forwarding: volume presence goes to the native route
 * port as a task, while the mount lookup, the intent record and the image check are direct calls
 * that finish before returning.
 */
#include "app/volumes/system/live_native_lifecycle_inventory.h"

#include <utility>

#include "app/volumes/native/native_image_checks.h"
#include "app/volumes/system/live_native_teardown.h"
#include "registry/sector_probe_registry.h"

namespace tessarine {

// Shared ownership keeps the port alive as long as this inventory, whatever else lets go of it.
LiveNativeLifecycleInventory::LiveNativeLifecycleInventory(std::shared_ptr<NativeRoutePort> native)
    : native_(std::move(native)) {}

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
