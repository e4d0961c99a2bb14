#pragma once

#include <cstdint>
#include <optional>

namespace tessarine {

struct FileBirthTime {
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
    friend bool operator==(const FileBirthTime&, const FileBirthTime&) = default;
};

// The birth time of the file behind `fd` (statx), when its file system keeps one.
std::optional<FileBirthTime> fileBirthTime(int fd) noexcept;

// The inode flags of the file behind `fd` (FS_IOC_GETFLAGS: FS_IMMUTABLE_FL,
// FS_APPEND_FL, ...). Answers 0, or an error number (ENOTTY where the file
// system has no such flags).
int fileInodeFlags(int fd, unsigned& flags) noexcept;

}  // namespace tessarine
