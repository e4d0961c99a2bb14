/*
 * Takes a file's identity, size and times from one stat, which follows symbolic links.
 */
#include "platform/files/file_state.h"

namespace tessarine {

std::optional<FileState> fileState(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileState{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

}  // namespace tessarine
