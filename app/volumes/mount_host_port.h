#pragma once

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/tool_output.h"
#include "app/volumes/volume_types.h"
#include "platform/process/run_process.h"

namespace tessarine {

// Where volumes appear: the file-system host's mounts and unmounts, the mount
// tools and the mount table, the folders mount points live in, and the state
// of the file-system extension.
struct MountHostPort {
    using Duration = std::chrono::nanoseconds;
    template <class T>
    using Task = QCoro::Task<T>;

    // Storages are mounted as disk images (attach) instead of through the host.
    bool usesBlockDevice = false;

    std::function<Task<StorageURL>(StorageURL url, bool writable, std::vector<std::string> options)> mountPathResource;
    std::function<Task<StorageURL>(StorageURL url, std::vector<std::string> options)> mountGenericResource;
    std::function<Task<void>(std::string device, uint64_t registryEntryID, bool readOnly)> mountBlockResource;
    std::function<Task<void>(StorageURL mountPoint)> unmountAndEject;
    // The mount tools: status and output, never throws.
    std::function<Task<ProcessResult>(std::string executable, std::vector<std::string> arguments,
                                      std::optional<Duration> timeout)>
        run;

    // The mount table.
    std::function<Task<bool>(std::string path)> isMountPoint;
    std::function<Task<std::vector<AttachedImage>>()> attachedImages;
    // Whether a writable module mount serves a storage file on an SMB share,
    // with the attached images standing for the mounts they serve. Scans the
    // mount table without waiting on any file system; EIO when it cannot be
    // read, ejectWritableStorages for a writable mount whose file is unknown.
    std::function<Task<bool>(std::vector<AttachedImage> images)> scanModuleMounts;
    std::function<Task<std::optional<uint64_t>>(std::string mountPoint, std::optional<std::string> source)>
        mountedFilesystemDevice;
    // Optional scans of the storages other processes mounted; without them
    // the attached images stand in.
    std::optional<std::function<Task<std::vector<std::string>>()>> readOnlyTVCSourcePaths;
    std::optional<std::function<Task<std::vector<AttachedImage>>()>> existingTVCMounts;

    // Mount point folders.
    std::function<Task<void>(std::string path)> createDirectory;
    std::function<Task<bool>(std::string path)> fileExists;
    std::function<Task<bool>(std::string path)> removeEmptyDirectory;

    // The file-system extension.
    std::function<Task<std::vector<std::string>>()> extensionFailures;
    std::function<Task<std::optional<bool>>()> fileSystemExtensionEnabled;
    std::function<Task<void>()> prepareFileSystemExtension;
};

}  // namespace tessarine
