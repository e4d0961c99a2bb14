#pragma once

// Which processes keep a mounted storage busy: the holders of open files and
// folders inside a mount point, found in the process table.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine {

// A process that holds files or folders open inside a mounted storage.
struct MountedStorageProcess {
    int32_t pid = 0;
    std::string name;  // as shown to the user
    std::optional<std::string> executablePath;
    std::vector<std::string> openPaths;  // absolute, each once, in the order shown
    friend bool operator==(const MountedStorageProcess&, const MountedStorageProcess&) = default;
};

// Every process but this one that holds a descriptor on a file or folder
// inside `mountPoint`, the mount point's own folder included (a working
// directory, a root or a memory map is no descriptor). Ordered by name as the
// user's locale sorts it ignoring case, then by pid; each one's paths in the
// same order. Empty when nothing is found or the process table cannot be
// read; a process that cannot be inspected is left out. Walks every process
// of the system: call it off the main actor. `processTable` is a folder laid
// out as /proc is.
std::vector<MountedStorageProcess> processesWithOpenFiles(std::string_view mountPoint,
                                                          const std::string& processTable = "/proc");

// The paths inside `mountPoint` that process `pid` holds descriptors on
// (normalized); empty when the process is gone or may not be inspected.
std::set<std::string> openFilePaths(int32_t pid, std::string_view mountPoint,
                                    const std::string& processTable = "/proc");

}  // namespace tessarine
