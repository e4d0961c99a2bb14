#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/volumes/native/live_transport_records.h"

namespace tessarine {

class VolumeManager;

// The transport steps of a session of the volume manager: its mount host's
// attach and detach and its activity log, with the live records. The manager
// must outlive the operations.
class LiveNativeTransportOperations final : public LiveTransportRecords {
public:
    explicit LiveNativeTransportOperations(VolumeManager& manager) : manager_(manager) {}

    Task<DiskImageAttachment> attachImage(DiskImageAttachRequest request) override;
    Task<DiskToolAnswer> detachImage(std::string device, bool force,
                                     std::optional<std::chrono::nanoseconds> timeout) override;
    void log(std::string line) override;

private:
    VolumeManager& manager_;
};

}  // namespace tessarine
