#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

namespace tessarine {

// Whose Trash a move goes to: the effective user and the home folder the
// password database gives for it. XDG_DATA_HOME is not read: the protection
// service, which checks where a file goes, reads no user's environment.
struct TrashFolderUser {
    uint32_t uid = 0;
    std::string home;  // empty when the password database has none

    static TrashFolderUser current();
};

// Looks up an entry by name in a folder without following a final link
// (statx with AT_SYMLINK_NOFOLLOW): 0, or -1 with errno set. A test puts its
// own in to change the file system between two looks.
using TrashEntryLookup = std::function<int(int folder, const char* name, struct statx& record)>;
int lookUpTrashEntry(int folder, const char* name, struct statx& record);

// The folder a move to the Trash puts the storage file `storagePath` into:
// the "files" folder of the user's Trash (freedesktop.org layout).
//  - A file on the home's device: <home>/.local/share/Trash/files.
//  - A file on another local volume mounted at M: M/.Trash/<uid>/files when
//    M/.Trash is a sticky folder owned by root or by M's owner and <uid> in it
//    (created when missing) is the user's and closed to group and others;
//    else M/.Trash-<uid>/files, created with mode 0700 when missing.
// The Trash's "files" and "info" folders are created when missing. Every
// folder is looked at through descriptors without following links, and the
// answer comes only when nothing was swapped between the looks; it is the
// kernel's path of the held "files" folder, which the protection service
// accepts as the user's Trash. Blocking; refused on the main thread
// (EDEADLK).
//
// Throws StorageGuardOperationFailure: invalidSelection (a path not well
// formed, or naming no regular file), changed (an entry moved or was
// replaced while looked at), unavailable (run as root); or a POSIX
// PlatformError: EROFS (read-only volume), EACCES (the Trash found is not the
// user's), EOPNOTSUPP (network volume), the error of a look that failed.
std::string resolveTrashDirectory(const std::string& storagePath,
                                  const TrashFolderUser& user = TrashFolderUser::current(),
                                  const TrashEntryLookup& lookUp = lookUpTrashEntry);

}  // namespace tessarine
