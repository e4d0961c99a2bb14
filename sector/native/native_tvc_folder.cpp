/*
 * Opens a folder and tests ownership and mode on the open descriptor, so the folder tested is the
 * one handed back.
 */
#include "sector/native/native_tvc_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errors/platform_error.h"

namespace tessarine::nativefolder {

int openPrivateFolder(const std::string& path) {
    const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) throw PlatformError::posix(errno);
    struct stat status {};
    // Any bit for group or others refuses: 0700 passes, 0750 leaves 050. A failed fstat is
    // reported as EACCES too.
    if (::fstat(folder, &status) != 0 || status.st_uid != ::getuid() || (status.st_mode & 077) != 0) {
        closeQuietly(folder);
        throw PlatformError::posix(EACCES);
    }
    return folder;
}

void closeQuietly(int descriptor) noexcept {
    const int saved = errno;
    ::close(descriptor);
    errno = saved;
}

}  // namespace tessarine::nativefolder
