#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/volumes/native/native_image_attach.h"

namespace tessarine {

class VolumeManager;

// The decrypted image's attach for a session of the volume manager: its
// mount host's attach and its native route's checkpoint, the engine's
// open-diagnostics line and the block devices. The manager must outlive the
// operations.
class LiveNativeImageAttachOperations final : public NativeImageAttachOperations {
public:
    explicit LiveNativeImageAttachOperations(VolumeManager& manager) : manager_(manager) {}

    Task<DiskImageAttachment> attachImage(DiskImageAttachRequest request) override;
    Task<void> checkpoint(std::string stage, Uuid requestID) override;
    void logAttachment(Uuid requestID, int32_t status, bool readOnly, std::optional<int64_t> matching) override;
    SectorProbeBlockIdentity blockIdentity(std::string bsdName) override;

private:
    VolumeManager& manager_;
};

}  // namespace tessarine
