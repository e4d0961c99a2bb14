#pragma once

// The inventory a lifecycle owner takes before each attempt to retire a
// session whose application has gone: whether anything of the session's
// graph is still in use. It only reads the system: recorded volumes through
// the presence check, then the decrypted image the record (or the raw service
// volume's "disk.raw") names and its partitions through the mount host's disk
// queries.

#include <QCoro/QCoroTask>

#include <optional>
#include <string>
#include <vector>

#include "app/volumes/native/native_disk_queries.h"
#include "app/volumes/native/native_session_store.h"
#include "app/volumes/native/raw_service_mount_query.h"

namespace tessarine {

class NativeLifecycleInventoryOperations {
public:
    template <class T>
    using Task = QCoro::Task<T>;

    virtual ~NativeLifecycleInventoryOperations() = default;

    // The volume manager's `nativeVolumePresent`.
    virtual Task<bool> volumePresent(NativeTVCVolume volume) = 0;
    // Blocking members (run on the pool). The raw service mount the query
    // finds.
    virtual std::optional<NativeTVCServiceMount> findServiceMount(RawServiceMountQuery query) = 0;
    virtual std::optional<SectorProbeRegistration> loadIntent(Uuid requestID) = 0;
    virtual void checkImageIdentity(NativeTVCImage image) = 0;
};

// True while a recorded volume is present or a partition of the session's
// attached image is mounted; false when nothing of the graph is in use or
// nothing of it can be found. Throws ESTALE for an image that is ambiguous,
// without a device or on another device than recorded, EIO when a
// partition cannot be described, and the errors of the steps it asks.
// The host and the operations must outlive the task.
QCoro::Task<bool> retireNativeLifecycle(NativeDiskQueries& host, NativeLifecycleInventoryOperations& operations,
                                        NativeSessionSnapshot snapshot);

}  // namespace tessarine
