#pragma once

// The inventory a lifecycle owner takes before each attempt to retire a
// session whose application has gone: whether anything of the session's
// graph is still in use. It only reads the system: recorded volumes through
// the presence check, then the decrypted image the record (or the raw service
// volume's "disk.raw") names and its partitions through the disk queries.

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

#include "app/volumes/native/native_disk_queries.h"
#include "app/volumes/native/native_session_store.h"
#include "app/volumes/native/raw_service_mount_query.h"

namespace tessarine {

struct NativeLifecycleInventoryOperations {
    // The volume manager's `listImages`, `listDisks`, `diskInfo` and
    // `nativeVolumePresent`; all must be given.
    NativeImageListing listImages;
    NativeDiskListing listDisks;
    NativeDiskInfo diskInfo;
    std::function<QCoro::Task<bool>(NativeTVCVolume)> volumePresent;
    // Blocking members (run on the pool). The raw service mount the query
    // finds; must be given.
    std::function<std::optional<NativeTVCServiceMount>(RawServiceMountQuery)> findServiceMount;
    std::function<std::optional<SectorProbeRegistration>(Uuid)> loadIntent;
    std::function<void(NativeTVCImage)> checkImageIdentity;

    // Fills every member left empty that has a live default.
    void fillDefaults();
};

// True while a recorded volume is present or a partition of the session's
// attached image is mounted; false when nothing of the graph is in use or
// nothing of it can be found. Throws ESTALE for an image that is ambiguous,
// without a device or on another device than recorded, EIO when a
// partition cannot be described, and the errors of the steps it asks.
QCoro::Task<bool> retireNativeLifecycle(NativeLifecycleInventoryOperations operations, NativeSessionSnapshot snapshot);

}  // namespace tessarine
