#include "platform/files/storage_protection_means.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/files/module_mounts.h"
#include "platform/files/volume_facts.h"

namespace tessarine {
namespace {

constexpr long kFuseMagic = 0x65735546;

bool isOneOf(std::string_view type, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names)
        if (type == name) return true;
    return false;
}

// Beyond SMB and NFS: file systems whose contents other machines change.
bool isSharedOverNetwork(std::string_view type) {
    return isNetworkFileSystemName(type) ||
           isOneOf(type, {"9p", "afs", "ceph", "coda", "gfs2", "glusterfs", "lustre", "ncpfs", "ocfs2", "virtiofs",
                          "fuse.sshfs", "fuse.s3fs", "fuse.rclone", "fuse.davfs", "fuse.curlftpfs"});
}

// The kernel drivers of removable drives, which keep no immutable flag.
bool isFlaglessDriveDriver(std::string_view type) {
    return isOneOf(type, {"vfat", "msdos", "fat", "exfat", "ntfs3", "ntfs"});
}

// A source that is a local drive or image: a block device or a regular file.
bool isLocalSource(const std::string& source) {
    struct stat status {};
    return source.starts_with("/") && ::stat(source.c_str(), &status) == 0 &&
           (S_ISBLK(status.st_mode) || S_ISREG(status.st_mode));
}

// FUSE drivers of such drives. Only one that root serves counts: a FUSE
// server a user runs answers whatever it likes, whatever the mount says.
bool isRootServedDriveDriver(const MountEntry& mount) {
    if (fuseMountOwner(mount) != uid_t(0)) return false;
    // fuseblk: a FUSE file system on a block device, which only root may mount;
    // plain "fuse": ntfs-3g on an image file, for one.
    return mount.fileSystemType == "fuseblk" ||
           isOneOf(mount.fileSystemType,
                   {"fuse.exfat", "fuse.exfat-fuse", "fuse.fusefat", "fuse.ntfs-3g", "fuse.ntfs"}) ||
           (mount.fileSystemType == "fuse" && isLocalSource(mount.source));
}

}  // namespace

int storageProtectionFacts(int fd, StorageProtectionFacts& facts) {
    facts = {};
    struct statx status {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) != 0) return errno;
    if (!(status.stx_mask & STATX_MNT_ID)) return ENOSYS;
    struct statfs volume {};
    if (::fstatfs(fd, &volume) != 0) return errno;
    std::optional<MountEntry> mount;
    try {
        mount = mountEntryForID(static_cast<int>(status.stx_mnt_id));
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    if (!mount) return EIO;
    facts.fileSystem = mount->fileSystemType;
    facts.network = isNetworkFileSystemMagic(volume.f_type) || isSharedOverNetwork(facts.fileSystem);
    if (facts.network) return 0;
    if (volume.f_type == kFuseMagic || facts.fileSystem.starts_with("fuse")) {
        if (isRootServedDriveDriver(*mount)) facts.means = StorageProtectionMeans::readOnlyBindMount;
        return 0;
    }
    if (facts.fileSystem == "overlay") return 0;
    facts.means = isFlaglessDriveDriver(facts.fileSystem) ? StorageProtectionMeans::readOnlyBindMount
                                                          : StorageProtectionMeans::immutableFlag;
    return 0;
}

int storageProtectionFactsOfPath(const std::string& path, StorageProtectionFacts& facts) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return errno;
    const int failure = storageProtectionFacts(fd, facts);
    ::close(fd);
    return failure;
}

}  // namespace tessarine
