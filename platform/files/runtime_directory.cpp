/*
 * Builds the per-user runtime path from the environment or the user id, then makes each folder and
 * checks it by name through privateDirectory. `path` is set only once every check has passed.
 */
#include "platform/files/runtime_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tessarine {
namespace {

// Makes `path` a private directory of the caller, or says why it is not one.
int privateDirectory(const std::string& path) {
    // An existing entry is no error yet: the checks below decide whether it will do.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    struct stat info {};
    // lstat looks at a link itself, not at its target, so a link is refused.
    if (lstat(path.c_str(), &info) != 0) return errno;
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) return ENOTDIR;
    if (info.st_uid != geteuid()) return EPERM;
    // The mask takes in the setgid and sticky bits too, so 02700 is also set back to 0700.
    if ((info.st_mode & 07777) != 0700 && chmod(path.c_str(), 0700) != 0) return errno;
    return 0;
}

}  // namespace

int runtimeDirectory(std::string& path) {
    const char* base = std::getenv("XDG_RUNTIME_DIR");
    std::string candidate =
        base && *base == '/' ? std::string(base) + "/tessarine" : "/dev/shm/tessarine-" + std::to_string(geteuid());
    if (int error = privateDirectory(candidate)) return error;
    path = candidate;
    return 0;
}

int runtimeSubdirectory(const std::string& name, std::string& path) {
    std::string root;
    // The parent comes first, since mkdir makes one level only.
    if (int error = runtimeDirectory(root)) return error;
    std::string candidate = root + "/" + name;
    if (int error = privateDirectory(candidate)) return error;
    path = candidate;
    return 0;
}

}  // namespace tessarine
