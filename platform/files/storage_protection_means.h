#pragma once

#include <string>

namespace tessarine {

// How the protection service keeps a mounted storage's file unchanged on the
// file system that holds it.
enum class StorageProtectionMeans {
    // FS_IMMUTABLE_FL; where the flag turns out to be missing (EOPNOTSUPP and
    // the like), a read-only bind mount instead.
    immutableFlag,
    // A read-only bind mount of the file onto itself: the file system keeps no
    // such flag (FAT, exFAT and NTFS drivers of the kernel, and the FUSE
    // drivers of such drives served by root).
    readOnlyBindMount,
    // Neither holds: a network file system (its other clients change the file
    // behind any mount here), an overlay, or a FUSE file system a user serves.
    none,
};

struct StorageProtectionFacts {
    StorageProtectionMeans means = StorageProtectionMeans::none;
    // The mount table's type of the file system ("vfat", "fuseblk", "nfs4").
    std::string fileSystem;
    // Whether it is a network file system (the reason for `none` then).
    bool network = false;
};

// The facts of the file system that holds `fd`, from its mount (statx's mount
// ID in /proc/self/mountinfo). Answers 0, or the error number of the failed
// examination.
int storageProtectionFacts(int fd, StorageProtectionFacts& facts);

// The same for a path (symbolic links followed); what a client asks about the
// storage it names.
int storageProtectionFactsOfPath(const std::string& path, StorageProtectionFacts& facts);

}  // namespace tessarine
