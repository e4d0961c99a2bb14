#pragma once

// What the teardown of a native session's service volume and decrypted image
// reaches the world through, and what the session's hooks bind for it. Both
// steps prove a mount or an image to be the session's own before they touch
// it; the proofs read the kernel's mount table, which the layer that owns it
// hands in as `findServiceMount`.

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/runtime/tool_output.h"
#include "app/volumes/native/native_disk_queries.h"
#include "app/volumes/native/raw_service_mount_query.h"
#include "engine/interface/policy/storage_url.h"
#include "registry/hand_over_records.h"
#include "sector/native/native_tvc_records.h"

namespace tessarine {

// The `unmountVolume` or `unmountVolumeAndFolder` member of the volume
// manager's mount host: nothing when the mount went, else why not.
using NativeVolumeUnmount =
    std::function<QCoro::Task<std::optional<UnmountFailure>>(std::string mountPoint, bool force)>;

struct NativeTeardownOperations {
    // The volume manager's `listImages`, unmounts, `detachImage`, `sleep`,
    // activity log and optional checkpoint; all must be given but the
    // checkpoint.
    NativeImageListing listImages;
    NativeVolumeUnmount unmountVolume;
    NativeVolumeUnmount unmountVolumeAndFolder;
    NativeImageDetach detachImage;
    std::function<QCoro::Task<void>(std::chrono::nanoseconds)> sleep;
    std::function<void(std::string)> log;
    std::optional<std::function<QCoro::Task<void>(std::string stage, Uuid requestID)>> checkpoint;

    // Blocking members (called on the pool, never on the main thread).
    // The raw service mount the query finds, proven as the query asks: its
    // point and what the table shows of it; none when there is no such mount.
    // Must be given.
    std::function<std::optional<NativeTVCServiceMount>(RawServiceMountQuery)> findServiceMount;
    std::function<SectorProbeBlockIdentity(std::string bsdName)> blockIdentity;
    // Writes what the kernel holds of the served image back through it.
    std::function<void(StorageURL rawImage)> flushImage;
    std::function<void(NativeTVCImage)> checkImageIdentity;
    // The transport image the receipt records (main actor).
    std::function<QCoro::Task<std::optional<NativeTVCTransportImage>>(StorageURL, SectorProbeRegistration)>
        recordedTransport;

    // Fills every member left empty that has a live default.
    void fillDefaults();
};

// What a session's teardown hooks are bound with.
struct NativeTeardownSession {
    // The service volume is served from the encrypted transport image.
    bool blockTransport = false;
    StorageURL containerURL;
    // Shared with the session's transport hooks.
    std::shared_ptr<std::optional<NativeTVCTransportImage>> transportImage =
        std::make_shared<std::optional<NativeTVCTransportImage>>();
};

// The source the service mount must show: the transport image's device on
// the block route (none while the cell is empty), else the container's path.
std::optional<std::string> expectedServiceSource(const NativeTeardownSession& session);

// The service mount the query finds, looked up on the pool.
QCoro::Task<std::optional<NativeTVCServiceMount>> findServiceMountOffMain(const NativeTeardownOperations& operations,
                                                                          RawServiceMountQuery query);

}  // namespace tessarine
