#pragma once

#include "app/volumes/native/native_registration_hooks.h"

namespace tessarine {

class VolumeManager;

// The registration steps of a native close over the live registry, with the
// volume manager's write-failure notice and its native route's checkpoint.
// The manager must outlive it.
class LiveNativeRegistrationOperations final : public RegistryNativeRegistration {
public:
    explicit LiveNativeRegistrationOperations(VolumeManager& manager);

    Task<void> reportWriteFailure(SectorProbeRegistration registration, std::string storageName) override;
    Task<void> checkpoint(std::string stage, Uuid requestID) override;

private:
    VolumeManager& manager_;
};

}  // namespace tessarine
