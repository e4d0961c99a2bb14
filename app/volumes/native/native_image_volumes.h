#pragma once

// The inner volumes of an attached decrypted image: found in the disk
// listing, each mounted at an empty private directory of the raw service volume
// that was inspected first, and proved afterwards to be exactly the device
// asked for, at exactly that place, with the requested read-only state. Any
// deviation ends the whole call; volumes mounted before it stay mounted for
// the session's teardown. The listing mode only learns the file systems.

#include <QCoro/QCoroTask>

#include <optional>
#include <string>
#include <vector>

#include "app/volumes/native/native_disk_queries.h"
#include "engine/interface/policy/storage_url.h"
#include "platform/disks/native_disk_inventory.h"
#include "sector/native/native_tvc_records.h"

namespace tessarine {

// What the inner mounts reach the world through besides the mount host's
// disk queries: the host's `mountDiskVolume`, the volume manager's activity
// log and checkpoint, the mount root, and blocking checks;
// LiveNativeImageVolumeOperations is the live implementation. The mounts
// hold the host and the operations by reference until their tasks end.
class NativeImageVolumeOperations {
public:
    template <class T>
    using Task = QCoro::Task<T>;

    virtual ~NativeImageVolumeOperations() = default;

    // Throws the refusal, whose description says why.
    virtual Task<void> mountVolume(DiskVolumeMountRequest request) = 0;
    // One line of the volume manager's activity log.
    virtual void log(std::string line) = 0;
    // Does nothing for a manager without a checkpoint.
    virtual Task<void> checkpoint(std::string stage, Uuid requestID) = 0;
    // Where this user's volumes are mounted (no trailing slash).
    std::string mountRoot;
    // The read-back of a freshly mounted volume (mount URL, node, read-only):
    // a one-line summary. Asked only when auditing.
    virtual Task<std::string> audit(StorageURL mountURL, std::string node, bool readOnly) = 0;

    // Blocking members (called on the pool, never on the main thread).
    virtual void checkMountPoint(StorageURL mountPoint, StorageURL serviceDirectory) = 0;
    virtual StorageURL verifyMount(DiskFacts info, std::string node, TVCNativeDiskInventory::FileSystem before,
                                   bool readOnly, std::optional<StorageURL> requested, std::string mountRoot) = 0;
};

// Mounts (or, with `mount` false, only lists) the volumes of `image` in the
// inventory's order. Mount points are the names of the base name inside the
// raw service volume; without a base name the mount makes one below the
// mount root. A read-write request for an image holding NTFS fails with
// EROFS before anything is mounted. EIO for a failed query or mount, the read-back
// statfs or a read-only state other than asked; EBUSY for a mounted candidate
// or a mount point that is not an empty directory of the service volume;
// ENOTSUP for no volume at all or an unknown type; ENAMETOOLONG for more
// volumes than names; ESTALE for an image or candidate gone, a mount point
// that is not the user's private directory, a mount of anything else. The
// listed volumes' mount URL is the mount root.
QCoro::Task<std::vector<NativeTVCVolume>> mountImageVolumes(NativeDiskQueries& host,
                                                            NativeImageVolumeOperations& operations,
                                                            NativeTVCImage image, bool audit, bool readOnly, bool mount,
                                                            std::optional<std::string> baseName);

// Blocking: the directory must exist as a directory of this user with mode
// exactly 0700 (else ESTALE), lie on the raw service volume itself (the
// module's mount whose mount point is `serviceDirectory`; else EBUSY) and be
// empty (EBUSY; a failed listing its error). Never creates it.
void checkNativeMountPoint(const StorageURL& mountPoint, const StorageURL& serviceDirectory);

// Blocking: proves a fresh mount from the device's facts and the kernel: the same file system as before the mount (UUID
// and type, else ESTALE), a mount point below the mount root without "/../" (ESTALE), that statfs reaches (EIO) with
// the requested read-only state (EIO), mounted from `node` exactly there (ESTALE), the requested place when one was
// asked for (ESTALE). Answers the mount point's directory URL.
StorageURL verifyNativeVolumeMount(const DiskFacts& info, const std::string& node,
                                   const TVCNativeDiskInventory::FileSystem& before, bool readOnly,
                                   const std::optional<StorageURL>& requested, const std::string& mountRoot);

// The activity-log lines of the inner mounts.
std::string nativeVolumeMountingLine(const std::string& type, const std::string& node, bool readOnly);
inline constexpr const char* kNativeVolumeMountFailedLine = "native TVC mount failed: ";

}  // namespace tessarine
