#include "app/shell/command_line_volumes.h"

#include <sys/stat.h>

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

std::vector<MountEntry> moduleMountsOfFile(const std::string& path, const std::vector<MountEntry>& moduleMounts) {
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) return {};
    std::vector<MountEntry> mounts;
    for (const auto& mount : moduleMounts) {
        struct stat source {};
        if (::stat(mount.source.c_str(), &source) == 0 && source.st_dev == file.st_dev && source.st_ino == file.st_ino)
            mounts.push_back(mount);
    }
    return mounts;
}

std::vector<MountEntry> ejectCandidates(const std::string& typedPath, const std::vector<MountEntry>& moduleMounts) {
    const auto resolved = resolvedPath(typedPath);
    for (const auto& mount : moduleMounts) {
        if (mount.mountPoint == typedPath || (resolved && mount.mountPoint == *resolved)) return {mount};
    }
    if (resolved) return moduleMountsOfFile(*resolved, moduleMounts);
    const std::string named = normalizePath(typedPath);
    std::vector<MountEntry> mounts;
    for (const auto& mount : moduleMounts) {
        if (mount.source == named) mounts.push_back(mount);
    }
    return mounts;
}

}  // namespace tessarine
