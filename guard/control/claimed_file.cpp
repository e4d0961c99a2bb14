/*
 * Finds out on which mount a descriptor and a path lie, from /proc and the mount table, before the
 * file system itself is asked anything. A descriptor gives a mount ID, the ID a file system type,
 * and the path lookup insists on that same ID before it opens the parent folder. claimedPathStatus
 * does not look at the type, so a caller that must not wait on a user's server asks
 * claimedFileMountTrusted first.
 */
#include "guard/control/claimed_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

#include "guard/protocol/operation_records.h"
#include "platform/files/mount_table.h"
#include "platform/files/path_names.h"
#include "platform/files/volume_facts.h"

namespace tessarine {
namespace {

// Whether mount point `point` lies on the path to `path` (or is it).
bool mountPointAbove(const std::string& point, const std::string& path) {
    // The root needs its own case: the test below wants a slash right after the point, and in
    // "/mnt" the character after "/" is "m". For the rest, that slash keeps "/mnt/a" from covering
    // "/mnt/ab/f".
    if (point == "/") return true;
    return path.size() > point.size() && path.compare(0, point.size(), point) == 0 && path[point.size()] == '/';
}

}  // namespace

std::optional<int> claimedFileMountID(int fd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    long long value = -1;
    while (info >> key) {
        if (key == "mnt_id:" && info >> value)
            return value >= 0 && value <= INT32_MAX ? std::optional<int>(int(value)) : std::nullopt;
        std::string rest;
        std::getline(info, rest);
    }
    return std::nullopt;
}

bool claimedFileMountTrusted(int mountID) {
    const std::optional<MountEntry> entry = mountEntryForID(mountID);
    if (!entry) return false;
    const std::string& type = entry->fileSystemType;
    return type != "fuse" && type.rfind("fuse.", 0) != 0;
}

std::optional<ClaimedPathEntry> claimedPathStatus(const std::string& path, int mountID) {
    if (!isWellFormedOperationPath(path)) return std::nullopt;
    const MountTableText table = currentMountTable();
    if (!table.text) return std::nullopt;
    // The deepest mount point above the path; of stacked mounts, the last.
    std::optional<MountEntry> deepest;
    forEachMountInfoLine(*table.text, [&](std::optional<MountEntry> entry) {
        if (!entry || !mountPointAbove(entry->mountPoint, path)) return;
        // All candidates are prefixes of one path, so the longer is the deeper.
        if (!deepest || entry->mountPoint.size() >= deepest->mountPoint.size()) deepest = std::move(entry);
    });
    if (!deepest || deepest->mountID != mountID) return std::nullopt;
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string parent = parentDirectory(path);
    const int directory = int(::syscall(SYS_openat2, AT_FDCWD, parent.c_str(), &how, sizeof how));
    if (directory < 0) return std::nullopt;
    ClaimedPathEntry entry{};
    // Both statuses are taken through the one held descriptor, so they describe the same folder
    // and its entry even if the path is renamed meanwhile.
    const bool found =
        ::fstat(directory, &entry.parent) == 0 &&
        ::fstatat(directory, path.substr(path.rfind('/') + 1).c_str(), &entry.file, AT_SYMLINK_NOFOLLOW) == 0;
    ::close(directory);
    if (!found) return std::nullopt;
    return entry;
}

StorageGuardNodeID claimedNodeOf(const struct stat& status, int fd) {
    StorageGuardNodeID node{uint64_t(status.st_dev), uint64_t(status.st_ino), 0, 0};
    struct statx extended {};
    // Birth time is a bonus: without a descriptor, or on a file system that reports none, both
    // birth fields stay 0.
    if (fd >= 0 && ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_BTIME, &extended) == 0 &&
        (extended.stx_mask & STATX_BTIME)) {
        node.birthSeconds = extended.stx_btime.tv_sec;
        node.birthNanoseconds = extended.stx_btime.tv_nsec;
    }
    return node;
}

}  // namespace tessarine
