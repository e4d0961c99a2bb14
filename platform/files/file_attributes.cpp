#include "platform/files/file_attributes.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <cerrno>

namespace tessarine {

std::optional<FileBirthTime> fileBirthTime(int fd) noexcept {
    struct statx status {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &status) != 0 || !(status.stx_mask & STATX_BTIME))
        return std::nullopt;
    return FileBirthTime{status.stx_btime.tv_sec, status.stx_btime.tv_nsec};
}

int fileInodeFlags(int fd, unsigned& flags) noexcept {
    flags = 0;
    int value = 0;  // the kernel reads and writes an int, whatever the macro's type says
    if (ioctl(fd, FS_IOC_GETFLAGS, &value) != 0) return errno;
    flags = static_cast<unsigned>(value);
    return 0;
}

}  // namespace tessarine
