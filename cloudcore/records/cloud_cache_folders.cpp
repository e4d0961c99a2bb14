/*
 * Finds and opens the application's private folders below the user's caches folder, level by
 * level. With create, openCloudCacheFolder first makes the caches folder and narrows an
 * application folder that is too open, then opens that level privately and the named one below it.
 * The order matters, since the private open refuses a level with group or other bits.
 */
#include "cloudcore/records/cloud_cache_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/files/path_names.h"
#include "platform/files/private_directory.h"
#include "platform/files/user_folders.h"

namespace tessarine {
namespace {

constexpr std::string_view kApplicationFolder = "com.ombrix.tessarinemount";

std::string userCaches() {
    const std::string caches = userBaseFolder(UserBaseFolder::cache);
    return caches.empty() ? std::string() : normalizePath(caches);
}

// An existing level of ours open to group or others (as earlier versions
// made them) is set to 0700; a link or another user's folder is left to be
// refused.
void tightenOwnLevel(int parentFd, const char* name) {
    // The checks and the chmod share this descriptor, so the mode changes on the folder that was
    // examined.
    const UniqueFd level(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!level.valid() || ::fstat(level.get(), &st) != 0) return;
    // For 0755, the bits under 077 are 055, so it becomes 0700; 0700 and 0500 give 0 and are left
    // alone.
    if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::fchmod(level.get(), 0700);
}

}  // namespace

std::string cloudCacheFolderPath(std::string_view name) {
    const std::string caches = userCaches();
    if (caches.empty()) return {};
    return normalizePath(caches + "/" + std::string(kApplicationFolder) + "/" + std::string(name));
}

int openCloudCacheFolder(std::string_view name, bool create, bool checkLastLevel, UniqueFd& fd, std::string& path) {
    const std::string caches = userCaches();
    if (caches.empty()) return ENOENT;
    if (create) {
        std::error_code ignored;
        std::filesystem::create_directories(caches, ignored);
        const UniqueFd cachesFd(::open(caches.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (cachesFd.valid()) tightenOwnLevel(cachesFd.get(), std::string(kApplicationFolder).c_str());
    }
    const std::string application = normalizePath(caches + "/" + std::string(kApplicationFolder));
    int parent = -1;
    if (int error = openPrivateDirectoryPath(application, caches == "/" ? 1 : caches.size(), create, parent))
        return error;
    UniqueFd parentFd(parent);
    const std::string last(name);
    int opened = -1;
    if (checkLastLevel) {
        if (create) tightenOwnLevel(parentFd.get(), last.c_str());
        if (int error = openPrivateDirectoryAt(parentFd.get(), last.c_str(), create, opened)) return error;
    } else {
        // An existing entry passes here and is judged by the open and the owner check below.
        if (create && ::mkdirat(parentFd.get(), last.c_str(), 0700) != 0 && errno != EEXIST) return errno;
        opened = ::openat(parentFd.get(), last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // A link or a plain file in the folder's place is reported as a refusal, EPERM; a missing
        // folder keeps ENOENT.
        if (opened < 0) return (errno == ELOOP || errno == ENOTDIR) ? EPERM : errno;
        struct stat st {};
        // Only the owner is checked on this branch, not the mode. The raw descriptor has no owner
        // object yet, so a refusal must close it by hand.
        if (::fstat(opened, &st) != 0 || st.st_uid != ::geteuid()) {
            ::close(opened);
            return EPERM;
        }
    }
    // The results are set after the last check, so an error leaves the caller's fd and path as
    // they were.
    fd.reset(opened);
    path = application + "/" + last;
    return 0;
}

}  // namespace tessarine
