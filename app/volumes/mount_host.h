#pragma once

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/tool_output.h"
#include "app/volumes/native/native_disk_queries.h"
#include "app/volumes/volume_types.h"
#include "platform/disks/disk_image_tool.h"
#include "platform/disks/disk_inventory_adapter.h"
#include "platform/disks/disk_volume_mount.h"

namespace tessarine {

// Where volumes appear: the file-system host's mounts and unmounts, the mount
// tools and the mount table, the folders mount points live in, and the state
// of the file-system extension. The disk queries (`listImages`, `listDisks`,
// `diskInfo`) are NativeDiskQueries', for the native route's steps.
class MountHost : public NativeDiskQueries {
public:
    using Duration = std::chrono::nanoseconds;
    template <class T>
    using Task = QCoro::Task<T>;

    virtual ~MountHost() = default;

    // Storages are mounted as disk images (attach) instead of through the host.
    bool usesBlockDevice = false;

    virtual Task<StorageURL> mountPathResource(StorageURL url, bool writable, std::vector<std::string> options) = 0;
    virtual Task<StorageURL> mountGenericResource(StorageURL url, std::vector<std::string> options) = 0;
    virtual Task<void> mountBlockResource(std::string device, uint64_t registryEntryID, bool readOnly) = 0;
    virtual Task<void> unmountAndEject(StorageURL mountPoint) = 0;
    // Unmounts a mount of this user below the mount root; `force` detaches
    // lazily. Nothing when it went, else why not, as umount words it
    // ("umount: POINT: why"); never throws.
    virtual Task<std::optional<UnmountFailure>> unmountVolume(std::string mountPoint, bool force) = 0;
    // The same as the disk tool's unmount: the empty mount folder below the
    // mount root goes with the mount, and a failure is worded "Unmount of
    // POINT failed: diskutil: POINT: why".
    virtual Task<std::optional<UnmountFailure>> unmountVolumeAndFolder(std::string mountPoint, bool force) = 0;
    // The disk images: an attach answers the attached image's entities, a
    // detach ("/dev/loopN", or a cloud proxy file's "image:MAJ:MIN"; `force`
    // unmounts its volumes lazily) its status and text. Failures are the
    // status and text of the disk-image tool, never thrown.
    virtual Task<DiskImageAttachment> attachImage(DiskImageAttachRequest request) = 0;
    virtual Task<DiskToolAnswer> detachImage(std::string device, bool force, std::optional<Duration> timeout) = 0;

    // The mount table.
    virtual Task<bool> isMountPoint(std::string path) = 0;
    // This user's module mounts below the mount root, in the table's order.
    // Throws when the table cannot be read.
    virtual Task<std::vector<ExistingFSKitMount>> listModuleMounts() = 0;
    // Mounts the volume on a loop device; throws the refusal, whose
    // description says why (nothing is mounted then).
    virtual Task<void> mountDiskVolume(DiskVolumeMountRequest request) = 0;
    // The attached images as the volume manager reads them; none when they
    // cannot be listed.
    virtual Task<std::vector<AttachedImage>> attachedImages() = 0;
    // Whether a writable module mount serves a storage file on an SMB share,
    // with the attached images standing for the mounts they serve. Scans the
    // mount table without waiting on any file system; EIO when it cannot be
    // read, ejectWritableStorages for a writable mount whose file is unknown.
    virtual Task<bool> scanModuleMounts(std::vector<AttachedImage> images) = 0;
    virtual Task<std::optional<uint64_t>> mountedFilesystemDevice(std::string mountPoint,
                                                                  std::optional<std::string> source) = 0;
    // Whether the two scans below of the storages other processes mounted
    // exist; without them the attached images stand in.
    virtual bool scansOtherMounts() const = 0;
    virtual Task<std::vector<std::string>> readOnlyTVCSourcePaths() = 0;
    virtual Task<std::vector<AttachedImage>> existingTVCMounts() = 0;

    // Mount point folders.
    virtual Task<void> createDirectory(std::string path) = 0;
    virtual Task<bool> fileExists(std::string path) = 0;
    virtual Task<bool> removeEmptyDirectory(std::string path) = 0;

    // The file-system extension.
    virtual Task<std::vector<std::string>> extensionFailures() = 0;
    virtual Task<std::optional<bool>> fileSystemExtensionEnabled() = 0;
    virtual Task<void> prepareFileSystemExtension() = 0;
};

}  // namespace tessarine
