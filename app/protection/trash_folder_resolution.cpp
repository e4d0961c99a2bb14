#include "app/protection/trash_folder_resolution.h"

#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/errors/platform_error.h"
#include "guard/capture/captured_storage.h"
#include "guard/protocol/operation_failure.h"
#include "platform/files/mount_root.h"
#include "platform/files/path_names.h"
#include "platform/files/unique_fd.h"
#include "platform/files/volume_facts.h"
#include "platform/thread/main_thread.h"

namespace tessarine {

namespace {

constexpr int kTrashFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
constexpr unsigned kTrashRecordMask = STATX_BASIC_STATS | STATX_BTIME;
constexpr mode_t kTrashPrivateMode = 0700;

[[noreturn]] void throwTrashPosixError(int code) { throw PlatformError::posix(code); }
[[noreturn]] void throwTrashChanged() { throw StorageGuardOperationFailure::changed; }

// What tells one entry from its replacement, and what the Trash checks read.
struct TrashEntryRecord {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint32_t owner = 0;
    uint32_t group = 0;
    uint32_t mode = 0;
    int64_t birthSeconds = 0;
    uint32_t birthNanoseconds = 0;

    bool isFolder() const { return S_ISDIR(mode); }
    bool sameNode(const TrashEntryRecord& other) const {
        return device == other.device && inode == other.inode && birthSeconds == other.birthSeconds &&
               birthNanoseconds == other.birthNanoseconds;
    }
    bool sameFolder(const TrashEntryRecord& other) const {
        return sameNode(other) && owner == other.owner && group == other.group && mode == other.mode;
    }
};

TrashEntryRecord trashEntryRecord(const struct statx& record) {
    TrashEntryRecord entry;
    entry.device = makedev(record.stx_dev_major, record.stx_dev_minor);
    entry.inode = record.stx_ino;
    entry.owner = record.stx_uid;
    entry.group = record.stx_gid;
    entry.mode = record.stx_mode;
    if (record.stx_mask & STATX_BTIME) {
        entry.birthSeconds = record.stx_btime.tv_sec;
        entry.birthNanoseconds = record.stx_btime.tv_nsec;
    }
    return entry;
}

// A folder looked at once by name: absent, present but not fit to hold the
// user's Trash, or open with the record read through its descriptor.
struct TrashFolderObservation {
    bool present = false;
    bool fit = false;
    TrashEntryRecord record;
    int descriptor = -1;
};

// Two looks at one name agree when the first found nothing, or when both
// found the same folder with the same owner, group and mode.
bool sameTrashObservation(const TrashFolderObservation& first, const TrashFolderObservation& second) {
    if (!first.present) return true;
    return second.present && first.record.sameFolder(second.record);
}

// One resolution: the lookup in use, and every descriptor it opened, all
// closed when it ends however it ends.
class TrashResolution {
public:
    TrashResolution(const TrashEntryLookup& lookUp, uint32_t uid) : lookUp_(lookUp), uid_(uid) {}

    int open(int folder, const char* name, int flags = kTrashFolderFlags) {
        const int fd = ::openat(folder, name, flags);
        if (fd < 0) throwTrashPosixError(errno);
        opened_.emplace_back(fd);
        return fd;
    }

    TrashEntryRecord recordOf(int fd) const {
        struct statx record {};
        if (::statx(fd, "", AT_EMPTY_PATH, kTrashRecordMask, &record) != 0) throwTrashPosixError(errno);
        return trashEntryRecord(record);
    }

    // The named entry's record; none (with errno) when it cannot be looked at.
    std::optional<TrashEntryRecord> recordAt(int folder, const char* name) const {
        struct statx record {};
        if (lookUp_(folder, name, record) != 0) return std::nullopt;
        return trashEntryRecord(record);
    }

    // Looks at `name` in `folder`; opens it when it is a folder on `device`
    // that `fit` accepts, and requires the descriptor to show what the name did.
    template <class Fit>
    TrashFolderObservation observe(int folder, const char* name, uint64_t device, const Fit& fit) {
        TrashFolderObservation seen;
        const auto named = recordAt(folder, name);
        if (!named) {
            if (errno == ENOENT) return seen;
            throwTrashPosixError(errno);
        }
        seen.present = true;
        seen.record = *named;
        if (!named->isFolder() || named->device != device || !fit(*named)) return seen;
        seen.descriptor = open(folder, name);
        if (!recordOf(seen.descriptor).sameFolder(*named)) throwTrashChanged();
        seen.fit = true;
        return seen;
    }

    // `name` in `folder`, made with `mode` when missing, open; the name and
    // the descriptor must show one folder on `device`.
    int openOrCreateFolder(int folder, const char* name, mode_t mode, uint64_t device) {
        if (::mkdirat(folder, name, mode) != 0 && errno != EEXIST) throwTrashPosixError(errno);
        const int fd = open(folder, name);
        const TrashEntryRecord held = recordOf(fd);
        const auto named = recordAt(folder, name);
        if (!named || !held.isFolder() || !named->isFolder() || held.device != device || !held.sameNode(*named))
            throwTrashChanged();
        return fd;
    }

    // The folder held as `fd` is still the one `name` in `folder` names.
    void requireInPlace(int folder, const char* name, int fd) const {
        const auto named = recordAt(folder, name);
        if (!named || !named->isFolder() || !named->sameNode(recordOf(fd))) throwTrashChanged();
    }

    uint32_t uid() const { return uid_; }

private:
    const TrashEntryLookup& lookUp_;
    uint32_t uid_;
    std::vector<UniqueFd> opened_;
};

// The held folders and the file do not move: the paths still name the
// descriptors, and the file's name in its folder the file first seen.
void requireTrashUnmoved(const TrashResolution& resolution, const std::string& mountPoint, int mountFd,
                         const std::string& parent, int parentFd, const std::string& name,
                         const TrashEntryRecord& file) {
    const auto mountNow = resolution.recordAt(AT_FDCWD, mountPoint.c_str());
    const auto parentNow = resolution.recordAt(AT_FDCWD, parent.c_str());
    const auto fileNow = resolution.recordAt(parentFd, name.c_str());
    const TrashEntryRecord mountHeld = resolution.recordOf(mountFd);
    if (!mountNow || !mountNow->sameNode(mountHeld) || !parentNow ||
        !parentNow->sameNode(resolution.recordOf(parentFd)) || !fileNow || !S_ISREG(fileNow->mode) ||
        fileNow->device != mountHeld.device || !fileNow->sameNode(file))
        throwTrashChanged();
}

// Where a held Trash folder is, so that its "files" and "info" can be made.
struct HeldTrash {
    int parent = -1;
    std::string name;
    int descriptor = -1;
};

HeldTrash homeTrash(TrashResolution& resolution, const std::string& home, uint64_t device) {
    // The home itself may be a link (the password database names it); what
    // lies below it is looked at without following any.
    const int homeFd = resolution.open(AT_FDCWD, home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (resolution.recordOf(homeFd).device != device) throwTrashChanged();
    const int local = resolution.openOrCreateFolder(homeFd, ".local", kTrashPrivateMode, device);
    const int share = resolution.openOrCreateFolder(local, "share", kTrashPrivateMode, device);
    const int trash = resolution.openOrCreateFolder(share, "Trash", kTrashPrivateMode, device);
    if (resolution.recordOf(trash).owner != resolution.uid()) throwTrashPosixError(EACCES);
    return {share, "Trash", trash};
}

// A Trash on the volume of a file not on the home's device.
HeldTrash volumeTrash(TrashResolution& resolution, const std::string& parent, int parentFd, const std::string& name,
                      const TrashEntryRecord& file) {
    struct statx mount {};
    if (::statx(parentFd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &mount) != 0) throwTrashPosixError(errno);
    if (!(mount.stx_mask & STATX_MNT_ID)) throwTrashPosixError(EIO);
    const std::optional<MountEntry> entry = mountEntryForID(static_cast<int>(mount.stx_mnt_id));
    if (!entry) throwTrashPosixError(EIO);
    const std::string& mountPoint = entry->mountPoint;
    const int mountFd = resolution.open(AT_FDCWD, mountPoint.c_str());
    const TrashEntryRecord volume = resolution.recordOf(mountFd);
    if (volume.device != resolution.recordOf(parentFd).device || volume.device != file.device) throwTrashChanged();

    const uint32_t uid = resolution.uid();
    const std::string user = std::to_string(uid);
    // The volume's shared Trash counts only when no other user can take the
    // user's folder in it away or read what is trashed there.
    const auto sharedFit = [&](const TrashEntryRecord& shared) {
        return (shared.mode & S_ISVTX) && (shared.owner == 0 || shared.owner == volume.owner);
    };
    const auto userFit = [&](const TrashEntryRecord& own) { return own.owner == uid && (own.mode & 077) == 0; };
    const auto observeShared = [&] { return resolution.observe(mountFd, ".Trash", volume.device, sharedFit); };
    const auto observeUser = [&](const TrashFolderObservation& shared) {
        return shared.fit ? resolution.observe(shared.descriptor, user.c_str(), volume.device, userFit)
                          : TrashFolderObservation{};
    };

    const TrashFolderObservation shared1 = observeShared();
    const TrashFolderObservation user1 = observeUser(shared1);
    if (shared1.fit && (!user1.present || user1.fit)) {
        requireTrashUnmoved(resolution, mountPoint, mountFd, parent, parentFd, name, file);
        const TrashFolderObservation shared2 = observeShared();
        const TrashFolderObservation user2 = observeUser(shared2);
        if (!sameTrashObservation(shared1, shared2) || !sameTrashObservation(user1, user2)) throwTrashChanged();
        if (!user2.present)
            resolution.openOrCreateFolder(shared2.descriptor, user.c_str(), kTrashPrivateMode, volume.device);
        const TrashFolderObservation shared3 = observeShared();
        const TrashFolderObservation user3 = observeUser(shared3);
        requireTrashUnmoved(resolution, mountPoint, mountFd, parent, parentFd, name, file);
        if (!shared3.fit || !user3.fit || !sameTrashObservation(shared1, shared3) ||
            !sameTrashObservation(user1, user3))
            throwTrashChanged();
        return {shared3.descriptor, user, user3.descriptor};
    }

    const std::string own = ".Trash-" + user;
    const int trash = resolution.openOrCreateFolder(mountFd, own.c_str(), kTrashPrivateMode, volume.device);
    if (resolution.recordOf(trash).owner != uid) throwTrashPosixError(EACCES);
    requireTrashUnmoved(resolution, mountPoint, mountFd, parent, parentFd, name, file);
    resolution.requireInPlace(mountFd, own.c_str(), trash);
    return {mountFd, own, trash};
}

}  // namespace

TrashFolderUser TrashFolderUser::current() {
    TrashFolderUser user;
    user.uid = ::geteuid();
    user.home = homeOfUser(user.uid).value_or("");
    return user;
}

int lookUpTrashEntry(int folder, const char* name, struct statx& record) {
    return ::statx(folder, name, AT_SYMLINK_NOFOLLOW, kTrashRecordMask, &record);
}

std::string resolveTrashDirectory(const std::string& storagePath, const TrashFolderUser& user,
                                  const TrashEntryLookup& lookUp) {
    if (MainThread::isCurrent()) throwTrashPosixError(EDEADLK);
    // Root has no Trash of its own, and the service takes no move of root's.
    if (user.uid == 0) throw StorageGuardOperationFailure::unavailable;
    const auto components = absolutePathComponents(storagePath);
    if (!components) throw StorageGuardOperationFailure::invalidSelection;
    const std::string& name = components->back();
    const std::string parent = parentDirectory(storagePath);

    TrashResolution resolution(lookUp, user.uid);
    const int parentFd = resolution.open(AT_FDCWD, parent.c_str());
    const auto file = resolution.recordAt(parentFd, name.c_str());
    if (!file) throwTrashPosixError(errno);
    if (!S_ISREG(file->mode)) throw StorageGuardOperationFailure::invalidSelection;

    struct statvfs volume {};
    if (::fstatvfs(parentFd, &volume) != 0) throwTrashPosixError(errno);
    if (volume.f_flag & ST_RDONLY) throwTrashPosixError(EROFS);
    bool network = false;
    if (const int failure = descriptorOnNetworkVolume(parentFd, network)) throwTrashPosixError(failure);
    if (network) throwTrashPosixError(EOPNOTSUPP);

    struct stat home {};
    const bool onHomeDevice = !user.home.empty() && ::stat(user.home.c_str(), &home) == 0 &&
                              static_cast<uint64_t>(home.st_dev) == file->device;
    const HeldTrash trash = onHomeDevice ? homeTrash(resolution, user.home, file->device)
                                         : volumeTrash(resolution, parent, parentFd, name, *file);
    const int files = resolution.openOrCreateFolder(trash.descriptor, "files", kTrashPrivateMode, file->device);
    resolution.openOrCreateFolder(trash.descriptor, "info", kTrashPrivateMode, file->device);
    resolution.requireInPlace(trash.parent, trash.name.c_str(), trash.descriptor);

    // The kernel's path of the held folder, which the service must take for
    // this user's Trash.
    const std::optional<std::string> path = descriptorPath(files);
    if (!path || !isTrashDestination(storagePath, *path, user.uid)) throwTrashChanged();
    return *path;
}

}  // namespace tessarine
