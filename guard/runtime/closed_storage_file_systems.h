#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/files/volume_facts.h"

namespace tessarine {

// A local file system whose closed storage files the service keeps flagged.
struct ClosedStorageFileSystem {
    std::string mountPoint;  // a mount of its root folder where one exists
    uint64_t device = 0;     // the mount table's major:minor
    std::string type;
};

struct ClosedStorageFileSystemChoice {
    std::vector<ClosedStorageFileSystem> taken;
    // "<mount point> (<type>): <why>", one per file system left out for a
    // reason a user may wonder about (a drive, a read-only mount).
    std::vector<std::string> leftOut;
};

// Of the mount table, each writable file system that keeps the immutable flag
// and stays in the machine, once: ext2/3/4, XFS, Btrfs, F2FS, JFS, ReiserFS,
// bcachefs and tmpfs. Left out: network and FUSE file systems (others change
// their files; a user's server answers what it likes), FAT, exFAT and NTFS
// (no flag to set), overlays, pseudo file systems, read-only mounts, and any
// file system on a removable drive (a flag would outlast the drive's visit,
// and the drive must stay free to go). `removable` answers for a device number.
ClosedStorageFileSystemChoice closedStorageFileSystems(const std::vector<MountEntry>& mounts,
                                                       const std::function<bool(uint64_t)>& removable);

// The same for this process's mount table.
ClosedStorageFileSystemChoice currentClosedStorageFileSystems();

}  // namespace tessarine
