#pragma once

#include <memory>
#include <string>

#include "app/volumes/native/native_mount_retirement.h"

namespace tessarine {

class VolumeManager;

// The eject by path's operations over the volume manager's presence check,
// protection service and `sleep`, the monotonic clock, this user's mount
// root and mount table, the session store, the registry's check, the image
// identity check and the block service unmount. The manager must outlive it.
class LiveNativeMountRetirement final : public NativeMountRetirementOperations {
public:
    explicit LiveNativeMountRetirement(VolumeManager& manager);

    Task<bool> volumePresent(NativeTVCVolume volume) override;
    Task<void> sleep(std::chrono::nanoseconds duration) override;
    std::chrono::nanoseconds now() override;
    std::string mountRoot() const override;
    std::optional<NativeTVCServiceMount> findServiceMount(RawServiceMountQuery query) override;
    void ensureNoDependentStorages(NativeSessionSnapshot record, StorageURL recordURL, StorageURL mountURL) override;
    Task<void> detachServiceAttachment(Uuid attachment) override;
    std::optional<NativeInnerVolumePath> findServiceAttachedVolume(std::string path) override;
    StorageURL recordURL(Uuid requestID) override;
    NativeSessionSnapshot readRecord(StorageURL recordURL, Uuid requestID) override;
    void checkRegistration(SectorProbeRegistration registration) override;
    void checkImageIdentity(NativeTVCImage image) override;
    uint64_t registryEntryID(std::string device) override;
    void unmount(std::string device, uint64_t registryEntryID, double seconds) override;

private:
    VolumeManager& manager_;
    std::string mountRoot_;
};

}  // namespace tessarine
