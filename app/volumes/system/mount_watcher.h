#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/volumes/volume_manager.h"
#include "platform/files/mount_table.h"
#include "platform/files/volume_facts.h"

namespace tessarine {

// The followed mounts of one reading of the mount table: mount ID to mount point.
using FollowedMounts = std::map<int, std::string>;

// Reads a mountinfo text and keeps the mounts `follows` accepts.
FollowedMounts followedMounts(std::string_view mountInfo, const std::function<bool(const MountEntry&)>& follows);

// The mount points of `before` that `after` no longer has, in mount-ID order;
// a point still mounted by another followed mount is not gone.
std::vector<std::string> vanishedMountPoints(const FollowedMounts& before, const FollowedMounts& after);

// Mounts of this system's file-system module ("fuse.tessarine") owned by
// `uid` (FUSE's user_id=) whose mount point lies below `root`.
std::function<bool(const MountEntry&)> tessarineMountsOf(uid_t uid, std::string root);

// One scan of the kernel mount table answering every presence check of one
// poll (the live `nativeVolumePresence`); `mountInfoPath` names another table
// to read instead (benchmarks).
QCoro::Task<std::function<bool(const NativeTVCVolume&)>> nativeVolumePresenceSnapshot(std::string mountInfoPath = {});

// Stands in for the workspace's did-unmount news on Linux: a thread waits on
// the mount table for changes (POLLPRI), compares the followed mounts with
// the previous reading and hands each vanished mount point to the observer
// on the main actor. Each observer has a thread of its own while its token
// is held.
class MountWatcher final : public VolumeUnmountEvents {
public:
    struct Options {
        std::function<bool(const MountEntry&)> follows;
        std::string mountInfoPath = kProcessMountTable;
    };

    explicit MountWatcher(Options options);
    ~MountWatcher() override;
    MountWatcher(const MountWatcher&) = delete;
    MountWatcher& operator=(const MountWatcher&) = delete;

    // Must be called on the main actor; the handler runs there. Throws the
    // POSIX error when the mount table cannot be watched.
    std::shared_ptr<void> observe(std::function<void(std::string path)> handler) override;

private:
    class Watch;
    Options options_;
};

// The application's watcher: this user's module mounts below `mountRoot`
// (the manager's `unmountEvents`).
std::shared_ptr<MountWatcher> liveMountWatcher(std::string mountRoot);

}  // namespace tessarine
