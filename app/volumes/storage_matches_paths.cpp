/*
 * Compares a storage with a list of candidate paths, first by name and then by file identity,
 * stopping at the first match.
 */
#include "app/volumes/storage_matches_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "app/runtime/mount_texts.h"
#include "base/errors/platform_error.h"
#include "base/values/storage_names.h"
#include "platform/thread/main_thread.h"

namespace tessarine {

bool storageMatchesPaths(const StorageSourceAccess& source, const std::vector<std::string>& paths) {
    if (MainThread::isCurrent()) throw PlatformError::posix(EDEADLK);
    const std::string wanted = normalizePath(source.path);
    for (const auto& path : paths) {
        // The name test needs no file access, so it matches even when the file is gone.
        if (normalizePath(path) == wanted) return true;
        if (!hasContainerExtension(path)) continue;
        struct statx status {};
        // Flags of 0 follow symbolic links, so a link to the storage matches through its target's
        // identity.
        if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &status) != 0) continue;
        if (!S_ISREG(status.stx_mode)) continue;
        StorageSourceAccess::Identity identity;
        identity.device = makedev(status.stx_dev_major, status.stx_dev_minor);
        identity.inode = status.stx_ino;
        // Without a reported birth time the identity keeps its default birth fields.
        if (status.stx_mask & STATX_BTIME) {
            identity.birthSeconds = status.stx_btime.tv_sec;
            identity.birthNanoseconds = status.stx_btime.tv_nsec;
        }
        if (identity == source.identity) return true;
    }
    return false;
}

}  // namespace tessarine
