#pragma once

// The live blocking members of the transport operations: the container's
// source check, the block devices and the boot, the hand-over's claimant and
// the registry's transport records in the keychain. The mount host's members
// and the activity log are the subclass's, which knows the volume manager.

#include "app/volumes/native/native_transport_image.h"

namespace tessarine {

class LiveTransportRecords : public NativeTransportOperations {
public:
    void verifySource(StorageURL url, SectorProbeRegistration registration) override;
    SectorProbeBlockIdentity blockIdentity(std::string bsdName) override;
    Uuid currentBootSession() override;
    bool retireExitedClaimant(SectorProbeRegistration registration) override;
    void storeTransportReceipt(SectorProbeBlockBinding binding) override;
    void storeBlockBinding(SectorProbeBlockBinding binding) override;
    std::optional<SectorProbeBlockBinding> loadTransportReceipt(SectorProbeRegistration registration) override;
    void removeBlockBinding(SectorProbeBlockBinding binding) override;
    void removeTransportReceipt(SectorProbeBlockBinding binding) override;
    void retirePreviousBootBinding(SectorProbeBlockBinding binding, Uuid currentBoot) override;
};

}  // namespace tessarine
