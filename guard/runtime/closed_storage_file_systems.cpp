#include "guard/runtime/closed_storage_file_systems.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "platform/disks/removable_drives.h"
#include "platform/files/mount_table.h"

namespace tessarine {
namespace {

bool keepsFlags(std::string_view type) {
    static constexpr std::string_view kTypes[] = {"ext2", "ext3", "ext4",     "xfs",      "btrfs",
                                                  "f2fs", "jfs",  "reiserfs", "bcachefs", "tmpfs"};
    return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

// The drive's device: the mount's own number, or for a file system that
// numbers itself (Btrfs), that of the block device it was mounted from.
uint64_t driveDevice(const MountEntry& mount) {
    struct stat source {};
    if (mount.source.starts_with("/dev/") && ::stat(mount.source.c_str(), &source) == 0 && S_ISBLK(source.st_mode))
        return source.st_rdev;
    return makedev(mount.major, mount.minor);
}

}  // namespace

ClosedStorageFileSystemChoice closedStorageFileSystems(const std::vector<MountEntry>& mounts,
                                                       const std::function<bool(uint64_t)>& removable) {
    ClosedStorageFileSystemChoice choice;
    // Device → index in `taken`, so that a mount of the root folder wins over
    // binds of folders of the same file system.
    std::map<uint64_t, size_t> seen;
    for (const MountEntry& mount : mounts) {
        if (!keepsFlags(mount.fileSystemType)) continue;
        const std::string where = mount.mountPoint + " (" + mount.fileSystemType + ")";
        const uint64_t device = makedev(mount.major, mount.minor);
        if (mount.readOnly()) {
            choice.leftOut.push_back(where + ": mounted read-only");
            continue;
        }
        if (mount.fileSystemType != "tmpfs" && removable(driveDevice(mount))) {
            choice.leftOut.push_back(where + ": on a removable drive");
            continue;
        }
        const auto known = seen.find(device);
        if (known == seen.end()) {
            seen.emplace(device, choice.taken.size());
            choice.taken.push_back({mount.mountPoint, device, mount.fileSystemType});
        } else if (mount.root == "/") {
            choice.taken[known->second].mountPoint = mount.mountPoint;
        }
    }
    return choice;
}

ClosedStorageFileSystemChoice currentClosedStorageFileSystems() {
    std::vector<MountEntry> mounts;
    if (const auto table = currentMountTable(); table.text)
        forEachMountInfoLine(*table.text, [&](std::optional<MountEntry> entry) {
            if (entry) mounts.push_back(std::move(*entry));
        });
    return closedStorageFileSystems(mounts, [](uint64_t device) { return isRemovableDrive(device); });
}

}  // namespace tessarine
