#pragma once

#include <optional>

#include "app/volumes/native/native_service_mount.h"
#include "guard/protocol/control_records.h"

namespace tessarine {

class VolumeManager;

// The service mount over the volume manager's mount host, the container's
// own URL (Linux has no scoped access to a file), the protection service's
// activation of the session's lease, the native route's checkpoint, the
// registry's block bindings and the kernel's mount table. The manager must
// outlive it.
class LiveNativeServiceMount final : public NativeServiceMountOperations {
public:
    // `lease`: the one the mount activates; none when the session activates none.
    LiveNativeServiceMount(VolumeManager& manager, std::optional<StorageGuardMountLease> lease);

    Task<void> prepareFileSystemExtension() override;
    Task<void> mountBlockResource(std::string device, uint64_t registryEntryID, bool readOnly) override;
    Task<NativeScopedAccess> securityScopedAccess(StorageURL url, bool readOnly) override;
    Task<StorageURL> mountPathResource(StorageURL url, bool writable, std::vector<std::string> options) override;
    bool hasLeaseActivation() const override;
    // Only when it has one.
    Task<void> activateLease(std::string mountPath) override;
    Task<void> checkpoint(std::string stage, Uuid requestID) override;
    void storeBlockBinding(SectorProbeBlockBinding binding) override;
    std::optional<NativeTVCServiceMount> findServiceMount(RawServiceMountQuery query) override;

private:
    VolumeManager& manager_;
    std::optional<StorageGuardMountLease> lease_;
};

}  // namespace tessarine
