#pragma once

// What the teardown of a native session's service volume and decrypted image
// reaches the world through, and what the session's hooks bind for it. Both
// steps prove a mount or an image to be the session's own before they touch
// it; the proofs read the kernel's mount table, which the layer that owns it
// hands in as `findServiceMount`.

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/tool_output.h"
#include "app/volumes/native/native_disk_queries.h"
#include "app/volumes/native/raw_service_mount_query.h"
#include "engine/interface/policy/storage_url.h"
#include "registry/hand_over_records.h"
#include "sector/native/native_tvc_records.h"

namespace tessarine {

// Besides the mount host's disk queries, the volume manager's mount host (the
// unmounts, `detachImage`), its `sleep`, activity log and checkpoint, and
// blocking proofs; LiveNativeTeardownOperations is the live implementation.
// The teardown steps hold the host and the operations by reference until
// their tasks end.
class NativeTeardownOperations {
public:
    template <class T>
    using Task = QCoro::Task<T>;

    virtual ~NativeTeardownOperations() = default;

    // The host's unmounts: nothing when the mount went, else why not.
    virtual Task<std::optional<UnmountFailure>> unmountVolume(std::string mountPoint, bool force) = 0;
    virtual Task<std::optional<UnmountFailure>> unmountVolumeAndFolder(std::string mountPoint, bool force) = 0;
    virtual Task<DiskToolAnswer> detachImage(std::string device, bool force,
                                             std::optional<std::chrono::nanoseconds> timeout) = 0;
    virtual Task<void> sleep(std::chrono::nanoseconds duration) = 0;
    virtual void log(std::string line) = 0;
    // Does nothing for a manager without a checkpoint.
    virtual Task<void> checkpoint(std::string stage, Uuid requestID) = 0;

    // Blocking members (called on the pool, never on the main thread).
    // The raw service mount the query finds, proven as the query asks: its
    // point and what the table shows of it; none when there is no such mount.
    virtual std::optional<NativeTVCServiceMount> findServiceMount(RawServiceMountQuery query) = 0;
    virtual SectorProbeBlockIdentity blockIdentity(std::string bsdName) = 0;
    // Writes what the kernel holds of the served image back through it.
    virtual void flushImage(StorageURL rawImage) = 0;
    virtual void checkImageIdentity(NativeTVCImage image) = 0;
    // The transport image the receipt records (main actor).
    virtual Task<std::optional<NativeTVCTransportImage>> recordedTransport(StorageURL url,
                                                                           SectorProbeRegistration registration) = 0;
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
QCoro::Task<std::optional<NativeTVCServiceMount>> findServiceMountOffMain(NativeTeardownOperations& operations,
                                                                          RawServiceMountQuery query);

}  // namespace tessarine
