#pragma once

#include <memory>

#include "app/volumes/native/native_lifecycle_inventory.h"
#include "app/volumes/native_route_port.h"

namespace tessarine {

// The lifecycle owner's inventory over the volume manager's native route
// port, the kernel's mount table, the registry's intent records and the image
// identity check.
class LiveNativeLifecycleInventory final : public NativeLifecycleInventoryOperations {
public:
    explicit LiveNativeLifecycleInventory(std::shared_ptr<NativeRoutePort> native);

    Task<bool> volumePresent(NativeTVCVolume volume) override;
    std::optional<NativeTVCServiceMount> findServiceMount(RawServiceMountQuery query) override;
    std::optional<SectorProbeRegistration> loadIntent(Uuid requestID) override;
    void checkImageIdentity(NativeTVCImage image) override;

private:
    std::shared_ptr<NativeRoutePort> native_;
};

}  // namespace tessarine
