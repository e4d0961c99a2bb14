#pragma once

#include <sys/stat.h>
#include <optional>
#include <string>

namespace tessarine {

// What tells one state of a file from the next: a replaced or rewritten file
// changes at least one of these. Answers learnt from a file are kept while
// its state stays the same.
struct FileState {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const FileState& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

// Nothing when the path cannot be stat'ed.
std::optional<FileState> fileState(const std::string& path);

}  // namespace tessarine
