#include "app/volumes/unmounted_storage.h"

#include <sys/stat.h>

#include <optional>
#include <vector>

#include "app/runtime/blocking_work.h"
#include "app/volumes/container_password_change_error.h"

namespace tessarine {
namespace {

struct FileNode {
    uint64_t device = 0;
    uint64_t inode = 0;
    friend bool operator==(const FileNode&, const FileNode&) = default;
};

std::optional<FileNode> fileNode(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileNode{uint64_t(status.st_dev), uint64_t(status.st_ino)};
}

struct ReservationLookup {
    std::string path;
    std::optional<FileNode> node;
};

// Whether one of `paths` names the file `node` (files that cannot be
// examined name nothing). Blocking.
bool namesSameFile(const FileNode& node, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        if (fileNode(path) == node) return true;
    }
    return false;
}

}  // namespace

QCoro::Task<std::string> reserveUnmountedStorage(VolumeManager& manager, StorageURL url) {
    auto resolve = [url] {
        ReservationLookup found{VolumeManager::resolvedRealPath(url), std::nullopt};
        found.node = fileNode(found.path);
        return found;
    };
    const ReservationLookup found = co_await runBlockingWork(WorkPriority::userInitiated, std::move(resolve));
    if (manager.volumeForContainerPath(found.path)) {
        throw ContainerPasswordChangeError(ContainerPasswordChangeError::Kind::mounted);
    }
    if (found.node) {
        // The same file under another name: the file behind a mounted
        // volume's path as it stands now...
        std::vector<std::string> mountedPaths;
        for (const MountedVolume& volume : manager.volumes()) {
            if (!volume.cloudLocator) mountedPaths.push_back(volume.containerPath);
        }
        auto compare = [node = *found.node, mountedPaths] { return namesSameFile(node, mountedPaths); };
        QCoro::Task<bool> comparing = runBlockingWork(WorkPriority::userInitiated, std::move(compare));
        if (const bool mounted = co_await std::move(comparing); mounted) {
            throw ContainerPasswordChangeError(ContainerPasswordChangeError::Kind::mounted);
        }
        // ...or a live claim, looked at after the wait, in which a mount may
        // have begun (its claim stays while it is mounted).
        for (const auto& [claimed, identity] : manager.localSourceClaims()) {
            if (FileNode{identity.device, identity.inode} == *found.node && manager.isSourceClaimLive(claimed)) {
                throw ContainerPasswordChangeError(ContainerPasswordChangeError::Kind::mounted);
            }
        }
        if (manager.volumeForContainerPath(found.path)) {
            throw ContainerPasswordChangeError(ContainerPasswordChangeError::Kind::mounted);
        }
    }

    manager.beginMounting(found.path, url.lastPathComponent());
    co_return found.path;
}

}  // namespace tessarine
