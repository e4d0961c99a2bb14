#pragma once

#include "app/volumes/protection_port.h"
#include "app/volumes/system/live_volume_manager_system.h"

namespace tessarine {

// The live protection: the guard operations of LiveSystemOptions (the live
// ones: liveStorageGuardVolumeOperations). Without them each operation throws
// StorageGuardClientFailure::unavailable, so nothing mounts unprotected.
class LiveProtectionPort final : public ProtectionPort {
public:
    explicit LiveProtectionPort(LiveGuardOperations guard);

    Task<std::optional<StorageGuardMountLease>> guardReserve(std::string path) override;
    Task<void> guardActivate(StorageGuardMountLease lease, std::string mountPoint) override;
    Task<void> guardRelease(StorageGuardMountLease lease) override;
    Task<StorageGuardNativeAttachReply> guardAttachNativeImage(int image, std::string name) override;
    Task<void> guardDetachNativeImage(Uuid attachment) override;

private:
    LiveGuardOperations guard_;
};

}  // namespace tessarine
