#include "app/shell/command_line_volumes.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

namespace tessarine {
namespace {

std::optional<std::string> resolvedPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return std::nullopt;
    return std::string(resolved);
}

}  // namespace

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
