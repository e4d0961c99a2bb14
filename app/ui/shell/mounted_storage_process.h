#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessarine {

// A process with files open on a mounted volume.
struct MountedStorageProcess {
    int32_t pid = 0;
    std::string name;
    std::optional<std::string> executablePath;
    std::vector<std::string> openPaths;
    friend bool operator==(const MountedStorageProcess&, const MountedStorageProcess&) = default;
};

// The processes other than this one holding files under a mount point, in
// the order the busy-eject report lists them. Blocking: never on the main actor.
using MountedStorageProcessLister = std::function<std::vector<MountedStorageProcess>(const std::string& mountPoint)>;

}  // namespace tessarine
