#include "guard/runtime/bind_protection.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

namespace tessarine {

int bindReadOnlyOntoItself(int fd, UniqueFd& mount) {
    UniqueFd tree(::open_tree(fd, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH));
    if (!tree.valid()) return errno;
    // Read-only before it is attached: there is never a moment it lets a writer in.
    mount_attr attributes{};
    attributes.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC;
    if (::mount_setattr(tree.get(), "", AT_EMPTY_PATH, &attributes, sizeof attributes) != 0) return errno;
    if (::move_mount(tree.get(), "", fd, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) return errno;
    mount = std::move(tree);
    return 0;
}

bool isReadOnlyFileBind(int fd) {
    struct statx status {};
    struct statvfs volume {};
    return ::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &status) == 0 && S_ISREG(status.stx_mode) &&
           (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) &&
           ::fstatvfs(fd, &volume) == 0 && (volume.f_flag & ST_RDONLY);
}

int detachFileBind(int mount) {
    // The descriptor's own link leads to that very mount: no path a user can swap.
    const std::string link = "/proc/self/fd/" + std::to_string(mount);
    return ::umount2(link.c_str(), MNT_DETACH) == 0 ? 0 : errno;
}

unsigned long long mountIdentifier(int fd) {
    struct statx status {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) != 0 || !(status.stx_mask & STATX_MNT_ID)) return 0;
    return status.stx_mnt_id;
}

bool stillBoundAt(int directory, const std::string& name, int mount) {
    const UniqueFd top(::openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!top.valid()) return false;
    const unsigned long long there = mountIdentifier(top.get());
    return there != 0 && there == mountIdentifier(mount);
}

}  // namespace tessarine
