#include "app/shell/command_line_volumes.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tessarine {
namespace {

std::optional<std::string> resolvedPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return std::nullopt;
    return std::string(resolved);
}

}  // namespace

std::vector<MountEntry> fileSystemModuleMountsInMountInfo(std::string_view mountInfo) {
    std::vector<MountEntry> mounts;
    while (!mountInfo.empty()) {
        const size_t end = mountInfo.find('\n');
        const std::string_view line = mountInfo.substr(0, end);
        mountInfo.remove_prefix(end == std::string_view::npos ? mountInfo.size() : end + 1);
        auto entry = parseMountInfoLine(line);
        if (entry && entry->fileSystemType == "fuse.tessarine") mounts.push_back(std::move(*entry));
    }
    return mounts;
}

std::vector<MountEntry> liveFileSystemModuleMounts() {
    std::ifstream file("/proc/self/mountinfo");
    std::stringstream text;
    text << file.rdbuf();
    return fileSystemModuleMountsInMountInfo(text.str());
}

std::string ejectMountPoint(const std::string& typedPath, const std::vector<MountEntry>& moduleMounts) {
    const auto resolved = resolvedPath(typedPath);
    for (const auto& mount : moduleMounts) {
        if (mount.mountPoint == typedPath || (resolved && mount.mountPoint == *resolved)) return mount.mountPoint;
    }
    if (!resolved) return typedPath;
    const MountEntry* match = nullptr;
    for (const auto& mount : moduleMounts) {
        if (mount.source != *resolved) continue;
        // Two mounts of one file leave the choice to the eject itself.
        if (match) return typedPath;
        match = &mount;
    }
    return match ? match->mountPoint : typedPath;
}

}  // namespace tessarine
