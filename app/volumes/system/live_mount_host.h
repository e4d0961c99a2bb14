#pragma once

#include <memory>

#include "app/volumes/mount_host.h"
#include "app/volumes/system/live_volume_manager_system.h"

namespace tessarine {

// The live mount host: mounts and unmounts through the file-system host
// (tessarinefs), reads the kernel mount table, attaches, detaches and lists
// the loop devices and proxy attachments, and describes the disks and mounts
// their volumes. Blocking work runs on the user-initiated pool (the
// extension's state on the utility one) and resumes on the main actor. The
// block-service mount belongs to another layer and refuses with ENOTSUP.
class LiveMountHost : public MountHost {
public:
    Task<StorageURL> mountPathResource(StorageURL url, bool writable, std::vector<std::string> options) override;
    Task<StorageURL> mountGenericResource(StorageURL url, std::vector<std::string> options) override;
    Task<void> mountBlockResource(std::string device, uint64_t registryEntryID, bool readOnly) override;
    Task<void> unmountAndEject(StorageURL mountPoint) override;
    Task<std::optional<UnmountFailure>> unmountVolume(std::string mountPoint, bool force) override;
    Task<std::optional<UnmountFailure>> unmountVolumeAndFolder(std::string mountPoint, bool force) override;
    Task<DiskImageAttachment> attachImage(DiskImageAttachRequest request) override;
    Task<DiskToolAnswer> detachImage(std::string device, bool force, std::optional<Duration> timeout) override;
    Task<std::vector<LoopImage>> listImages() override;
    Task<bool> isMountPoint(std::string path) override;
    Task<std::vector<ExistingFSKitMount>> listModuleMounts() override;
    Task<std::vector<DiskFacts>> listDisks() override;
    Task<std::optional<DiskFacts>> diskInfo(std::string node) override;
    Task<void> mountDiskVolume(DiskVolumeMountRequest request) override;
    Task<std::vector<AttachedImage>> attachedImages() override;
    Task<bool> scanModuleMounts(std::vector<AttachedImage> images) override;
    Task<std::optional<uint64_t>> mountedFilesystemDevice(std::string mountPoint,
                                                          std::optional<std::string> source) override;
    bool scansOtherMounts() const override { return true; }
    Task<std::vector<std::string>> readOnlyTVCSourcePaths() override;
    Task<std::vector<AttachedImage>> existingTVCMounts() override;
    Task<void> createDirectory(std::string path) override;
    Task<bool> fileExists(std::string path) override;
    Task<bool> removeEmptyDirectory(std::string path) override;
    Task<std::vector<std::string>> extensionFailures() override;
    Task<std::optional<bool>> fileSystemExtensionEnabled() override;
    Task<void> prepareFileSystemExtension() override;
};

// The host of a system whose mounts are not bound (LiveSystemOptions without
// bindLiveMounts): the disks and images, the unmounts of a mount point, the
// attached images and the mount point folders are live; mounts and the eject
// refuse with ENOTSUP, nothing is found mounted, and the extension is
// neither known nor prepared.
class UnboundMountHost : public LiveMountHost {
public:
    Task<StorageURL> mountPathResource(StorageURL url, bool writable, std::vector<std::string> options) override;
    Task<StorageURL> mountGenericResource(StorageURL url, std::vector<std::string> options) override;
    Task<void> unmountAndEject(StorageURL mountPoint) override;
    Task<bool> isMountPoint(std::string path) override;
    Task<std::optional<uint64_t>> mountedFilesystemDevice(std::string mountPoint,
                                                          std::optional<std::string> source) override;
    Task<std::vector<std::string>> readOnlyTVCSourcePaths() override;
    Task<std::vector<AttachedImage>> existingTVCMounts() override;
    Task<bool> removeEmptyDirectory(std::string path) override;
    Task<std::vector<std::string>> extensionFailures() override;
    Task<std::optional<bool>> fileSystemExtensionEnabled() override;
    Task<void> prepareFileSystemExtension() override;
};

// Binds the live mounts into `options`: a LiveMountHost, the mark's computer
// name from the machine's pretty name, and the kernel mount table's answer
// about native volumes.
void bindLiveMounts(LiveSystemOptions& options);

}  // namespace tessarine
