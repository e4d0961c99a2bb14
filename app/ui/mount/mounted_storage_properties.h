#pragma once

// What the properties window of a mounted storage shows, and how it is
// measured: the fixed descriptions, the paths shown, the space and size
// figures and the processes holding files over every mount point.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/volumes/open_file_processes.h"
#include "app/volumes/volume_types.h"

namespace tessarine {

struct MountedStoragePropertiesSnapshot {
    std::optional<uint64_t> usedBytes;
    std::optional<uint64_t> freeBytes;
    bool hasSavedPassword = false;
    std::vector<MountedStorageProcess> processes;  // in display order
    // When the load that made it ran; none only before the first load.
    std::optional<std::chrono::system_clock::time_point> sampledAt;
    std::optional<uint64_t> fileBytes;  // a local archive's file size
    std::optional<std::string> encryptionDescription;
    friend bool operator==(const MountedStoragePropertiesSnapshot&, const MountedStoragePropertiesSnapshot&) = default;

    static const MountedStoragePropertiesSnapshot& empty();
};

// The texts fixed when the window opens: the "Type" row, whether the storage
// is an archive, and the "Source" row.
struct MountedStorageDescription {
    std::string storageType;
    bool isArchive = false;
    std::string sourceDescription;
};
MountedStorageDescription describeMountedStorage(const MountedVolume& volume);

// Every mount point of the storage: its inner volumes' where it has them.
std::vector<std::string> mountPoints(const MountedVolume& volume);
// An open path as shown under its process: the path below its mount point
// ("/" for the mount point itself), prefixed with the mount point's name and
// ":" when the storage has several; a path outside every mount point as it is.
std::string displayPath(const std::string& path, const MountedVolume& volume);
// The inner volumes' file systems, upper-case, each once, sorted, joined
// with ", "; "Unavailable" without inner volumes.
std::string fileSystemDescription(const MountedVolume& volume);
// A local archive's file size; none for anything else or an unreadable file.
std::optional<uint64_t> storageFileSize(const MountedVolume& volume);

struct SpaceFigures {
    std::optional<uint64_t> usedBytes;
    std::optional<uint64_t> freeBytes;
};
// The used and free bytes of the file system at `mountPoint` (free as an
// unprivileged user may use it); none when it cannot be asked.
SpaceFigures spaceFigures(const std::string& mountPoint);

// The processes with open files over every mount point, each once with the
// union of its paths, in the order of processesWithOpenFiles. Blocking.
using OpenFileProcessLister = std::function<std::vector<MountedStorageProcess>(const std::string& mountPoint)>;
std::vector<MountedStorageProcess> mountedStorageProcesses(
    const MountedVolume& volume, const OpenFileProcessLister& list = [](const std::string& mountPoint) {
        return processesWithOpenFiles(mountPoint);
    });

// One snapshot of the running system, the saved password looked up under
// `passwordIdentifier`. Blocking: never on the main actor.
MountedStoragePropertiesSnapshot loadMountedStorageSnapshot(const MountedVolume& volume,
                                                            const Uuid& passwordIdentifier);

}  // namespace tessarine
