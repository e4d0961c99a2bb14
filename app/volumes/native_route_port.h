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
class NativeRoutePort {
public:
    using Capabilities = std::vector<TVCKeyFileCapability>;
    template <class T>
    using Task = QCoro::Task<T>;

    virtual ~NativeRoutePort() = default;

    bool nativeTVCEnabled = true;
    bool nativeLifecycleOwnerEnabled = true;
    // This process may not attach and mount itself: the protection service
    // attaches the decrypted image and mounts its volume for the user.
    bool nativeAttachThroughService = false;

    // Optional members: the query before each says whether it exists.
    virtual bool hasNativeCheckpoint() const = 0;
    virtual Task<void> nativeCheckpoint(std::string stage, Uuid requestID) = 0;
    virtual bool hasNativeFilesystems() const = 0;
    virtual Task<std::vector<std::string>> nativeFilesystems(std::shared_ptr<const NativeTVCImage> image) = 0;
    virtual bool hasNativeNTFSInspection() const = 0;
    // A stop ends the inspection with a CancellationError, the unlock included.
    virtual Task<std::optional<NTFSOpenFailure>> nativeNTFSInspection(StorageURL url, StorageSourceAccess source,
                                                                      std::string password, Capabilities keyFiles,
                                                                      Capabilities privateKeys,
                                                                      std::optional<TVCKeyFileCapability> headerBackup,
                                                                      std::stop_token stop) = 0;

    virtual Task<std::optional<int32_t>> nativeWriteFailure(SectorProbeRegistration registration) = 0;
    virtual Task<bool> nativeVolumePresent(NativeTVCVolume volume) = 0;
    // One mount-table snapshot for the presence checks of one poll: answers
    // a check over it. Optional; without it each check is nativeVolumePresent.
    virtual bool hasNativeVolumePresence() const = 0;
    virtual Task<std::function<bool(const NativeTVCVolume&)>> nativeVolumePresence() = 0;
};

// The port's checkpoint as a function, for the records that take one: none
// when the port has none. It keeps the port.
inline std::optional<std::function<QCoro::Task<void>(std::string, Uuid)>> checkpointOf(
    std::shared_ptr<NativeRoutePort> native) {
    if (!native->hasNativeCheckpoint()) return std::nullopt;
    return [native = std::move(native)](std::string stage, Uuid requestID) {
        return native->nativeCheckpoint(std::move(stage), requestID);
    };
}

}  // namespace tessarine
