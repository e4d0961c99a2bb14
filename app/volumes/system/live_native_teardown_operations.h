#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/volumes/native/native_teardown_operations.h"

namespace tessarine {

class VolumeManager;

// The teardown of a session of the volume manager: its mount host's
// unmounts and detaches, its `sleep`, activity log and native route's checkpoint; the
// proofs read the kernel's mount table of this user's mount root and the
// block devices, and the transport receipt is the live record. The manager
// must outlive the operations.
class LiveNativeTeardownOperations final : public NativeTeardownOperations {
public:
    explicit LiveNativeTeardownOperations(VolumeManager& manager) : manager_(manager) {}

    Task<std::optional<UnmountFailure>> unmountVolume(std::string mountPoint, bool force) override;
    Task<std::optional<UnmountFailure>> unmountVolumeAndFolder(std::string mountPoint, bool force) override;
    Task<DiskToolAnswer> detachImage(std::string device, bool force,
                                     std::optional<std::chrono::nanoseconds> timeout) override;
    Task<void> sleep(std::chrono::nanoseconds duration) override;
    void log(std::string line) override;
    Task<void> checkpoint(std::string stage, Uuid requestID) override;

    std::optional<NativeTVCServiceMount> findServiceMount(RawServiceMountQuery query) override;
    SectorProbeBlockIdentity blockIdentity(std::string bsdName) override;
    // Opens the served image read-write and syncs it.
    void flushImage(StorageURL rawImage) override;
    void checkImageIdentity(NativeTVCImage image) override;
    Task<std::optional<NativeTVCTransportImage>> recordedTransport(StorageURL url,
                                                                   SectorProbeRegistration registration) override;

private:
    VolumeManager& manager_;
};

}  // namespace tessarine
