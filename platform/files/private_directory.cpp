/*
 * Reaches private directories one component at a time, each opened relative to the descriptor of
 * the one before and checked through its own, so that renaming a path meanwhile cannot swap the
 * folder that was checked. runtimeDirectory chooses the path, openPrivateDirectoryPath walks it
 * and openPrivateDirectoryAt makes and checks each step. The opening functions set `fd` to -1
 * first and to a descriptor only on success.
 */
#include "platform/files/private_directory.h"
#include "platform/files/path_names.h"
#include "platform/files/user_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tessarine {

namespace {

int openDirectoryNoFollow(int parentFd, const char* name) noexcept {
    int fd;
    do {
        fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The runtime directory's path, or an error number.
int runtimeDirectory(bool create, std::string& path) {
    if (const std::string folder = userRuntimeFolder(); !folder.empty()) {
        path = folder;
        if (path != "/") path += '/';
        path += "tessarine";
        return 0;
    }
    return fallbackRuntimeDirectory(defaultRuntimeDirectoryPlaces(), create, path);
}

}  // namespace

std::string runtimeDirectoryPath() {
    std::string path;
    return runtimeDirectory(true, path) == 0 ? path : std::string();
}

int openPrivateDirectoryAt(int parentFd, const char* name, bool create, int& fd) noexcept {
    fd = -1;
    int opened = openDirectoryNoFollow(parentFd, name);
    if (opened < 0 && errno == ENOENT && create) {
        // EEXIST means that someone else made the name since the first open; the second open and
        // the checks below then judge whatever stands there.
        if (::mkdirat(parentFd, name, 0700) != 0 && errno != EEXIST) return errno;
        opened = openDirectoryNoFollow(parentFd, name);
    }
    if (opened < 0) {
        // O_NOFOLLOW on a link answers ELOOP, O_DIRECTORY on a file ENOTDIR.
        return (errno == ELOOP || errno == ENOTDIR) ? EPERM : errno;
    }
    struct stat st {};
    if (::fstat(opened, &st) != 0) {
        // Saved because close may change errno.
        int error = errno;
        ::close(opened);
        return error;
    }
    // Any permission bit for group or others refuses the folder: 0750 leaves 050 under the mask,
    // 0700 leaves 0.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        ::close(opened);
        return EPERM;
    }
    fd = opened;
    return 0;
}

int openPrivateDirectoryPath(const std::string& path, std::string::size_type firstOwned, bool create,
                             int& fd) noexcept {
    fd = -1;
    if (path.empty() || path[0] != '/' || firstOwned == 0 || firstOwned > path.size()) return EINVAL;
    std::string base = path.substr(0, firstOwned);
    // Opened without O_NOFOLLOW: links in the leading part, which is not the user's own, are
    // followed.
    int current = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (current < 0) return errno;
    // For "/run/user/1000/tessarine" and `firstOwned` 14, the base is "/run/user/1000" and the
    // loop handles "tessarine" alone.
    std::string::size_type position = firstOwned;
    while (position < path.size()) {
        while (position < path.size() && path[position] == '/') ++position;
        if (position >= path.size()) break;
        std::string::size_type end = path.find('/', position);
        if (end == std::string::npos) end = path.size();
        std::string component = path.substr(position, end - position);
        position = end;
        // A ".." would climb back out of the directories already checked.
        if (component == "." || component == "..") {
            ::close(current);
            return EINVAL;
        }
        int next = -1;
        // `current` is needed only until its child is open; closing it before looking at the error
        // releases it on both outcomes.
        int error = openPrivateDirectoryAt(current, component.c_str(), create, next);
        ::close(current);
        if (error != 0) return error;
        current = next;
    }
    fd = current;
    return 0;
}

int openRuntimeDirectory(bool create, int& fd) noexcept {
    fd = -1;
    std::string path;
    try {
        if (int error = runtimeDirectory(create, path)) return error;
    } catch (...) {
        return ENOMEM;
    }
    std::string::size_type slash = path.rfind('/');
    // Everything before the last slash is taken as given and only the last component is made and
    // checked. For a path directly under "/" the length is 1, as 0 would be refused with EINVAL.
    return openPrivateDirectoryPath(path, slash == 0 ? 1 : slash, create, fd);
}

int runtimeSubdirectory(const std::string& name, std::string& path) {
    if (!isSingleComponentName(name)) return EINVAL;
    std::string runtime;
    if (int error = runtimeDirectory(true, runtime)) return error;
    std::string::size_type slash = runtime.rfind('/');
    int root = -1;
    // The descriptors serve only to make and check both folders; they are closed again and the
    // caller gets a path.
    if (int error = openPrivateDirectoryPath(runtime, slash == 0 ? 1 : slash, true, root)) return error;
    int sub = -1;
    const int error = openPrivateDirectoryAt(root, name.c_str(), true, sub);
    ::close(root);
    if (error != 0) return error;
    ::close(sub);
    path = runtime + "/" + name;
    return 0;
}

}  // namespace tessarine
