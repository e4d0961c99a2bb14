#include "platform/files/file_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/files/path_names.h"
#include "platform/files/unique_fd.h"
#include "platform/files/write_all.h"

namespace tessarine {
namespace {

std::string temporaryName(const std::string& name) {
    // The process id keeps processes apart (a forked child has its own), the
    // count a process's threads and writes.
    static std::atomic<uint64_t> made{0};
    return "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(made++) + ".tmp";
}

int openTemporary(int folder, const std::string& temporary, mode_t mode) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(folder, temporary.c_str(), flags, mode);
    if (fd < 0 && errno == EEXIST && ::unlinkat(folder, temporary.c_str(), 0) == 0)
        fd = ::openat(folder, temporary.c_str(), flags, mode);
    return fd;
}

// 0 or the error number; closes `fd` whichever.
int fillAndSync(int fd, std::string_view bytes, mode_t mode) {
    UniqueFd file(fd);
    if (::fchmod(file.get(), mode) != 0 || !writeAll(file.get(), bytes.data(), bytes.size()) ||
        ::fsync(file.get()) != 0)
        return errno;
    // A failing close can be a write that failed late.
    return ::close(file.release()) != 0 ? errno : 0;
}

}  // namespace

int replaceFileAt(int folder, const std::string& name, std::string_view bytes, const FileReplacement& how) {
    const std::string temporary = how.temporary.empty() ? temporaryName(name) : how.temporary;
    const int fd = openTemporary(folder, temporary, how.mode);
    if (fd < 0) return errno;
    if (const int error = fillAndSync(fd, bytes, how.mode); error != 0) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return error;
    }
    if (how.beforeRename) how.beforeRename();
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        return error;
    }
    // After the rename the temporary's name is gone; removing it then could
    // only remove a file someone else made under it since.
    if (how.syncFolder && ::fsync(folder) != 0) return errno;
    return 0;
}

int replaceFile(const std::string& path, std::string_view bytes, const FileReplacement& how) {
    const UniqueFd folder(::open(parentDirectory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return errno;
    const size_t slash = path.rfind('/');
    return replaceFileAt(folder.get(), slash == std::string::npos ? path : path.substr(slash + 1), bytes, how);
}

}  // namespace tessarine
