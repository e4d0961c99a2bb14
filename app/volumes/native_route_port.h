#pragma once

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/volumes/volume_types.h"
#include "engine/interface/errors/ntfs_open_failure.h"
#include "engine/interface/sources/storage_source_access.h"
#include "registry/hand_over_records.h"

namespace tessarine {

// The native route's sessions: whether the route is open in this process,
// the checks of an image before it is served, and the presence and write
// failures of the volumes the kernel serves.
struct NativeRoutePort {
    using Capabilities = std::vector<TVCKeyFileCapability>;
    template <class T>
    using Task = QCoro::Task<T>;

    bool nativeTVCEnabled = true;
    bool nativeLifecycleOwnerEnabled = true;
    // This process may not attach and mount itself: the protection service
    // attaches the decrypted image and mounts its volume for the user.
    bool nativeAttachThroughService = false;

    std::optional<std::function<Task<void>(std::string stage, Uuid requestID)>> nativeCheckpoint;
    std::optional<std::function<Task<std::vector<std::string>>(std::shared_ptr<const NativeTVCImage> image)>>
        nativeFilesystems;
    // A stop ends the inspection with a CancellationError, the unlock included.
    std::optional<std::function<Task<std::optional<NTFSOpenFailure>>(
        StorageURL url, StorageSourceAccess source, std::string password, Capabilities keyFiles,
        Capabilities privateKeys, std::optional<TVCKeyFileCapability> headerBackup, std::stop_token stop)>>
        nativeNTFSInspection;
    std::function<Task<std::optional<int32_t>>(SectorProbeRegistration registration)> nativeWriteFailure;
    std::function<Task<bool>(NativeTVCVolume volume)> nativeVolumePresent;
    // One mount-table snapshot for the presence checks of one poll: answers
    // a check over it. Optional; without it each check is nativeVolumePresent.
    std::optional<std::function<Task<std::function<bool(const NativeTVCVolume&)>>()>> nativeVolumePresence;
};

}  // namespace tessarine
