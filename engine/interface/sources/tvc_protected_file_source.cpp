/*
 * Reads and writes a container through one owned descriptor, and throws once the file behind it
 * differs from the status recorded at construction. Reads and writes share one routine that
 * verifies, checks the range against the fixed length, then loops until the whole count has moved.
 * A transfer therefore returns the full count or throws, possibly after moving part of it.
 */
#include "engine/interface/sources/tvc_protected_file_source.h"

#include <unistd.h>

#include <cerrno>

#include "base/errors/platform_error.h"
#include "engine/interface/c/tvm_tvc.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/thread/main_thread.h"

namespace tessarine {

void TVCSectorErase(void* buffer, size_t length) noexcept { tvm_tvc_secure_zero(buffer, length); }

TVCProtectedFileSource::TVCProtectedFileSource(int fd, uint64_t length, bool writable)
    : fd_(fd), identity_{}, length_(length), writable_(writable) {
    if (fstat(fd_, &identity_) != 0) {
        // Saved before close, which may overwrite errno. The destructor does not run for a
        // constructor that throws, so the descriptor is closed here.
        int error = errno;
        ::close(fd_);
        throw PlatformError::posix(error);
    }
}

TVCProtectedFileSource::~TVCProtectedFileSource() {
    // A copy for the lambda, which may run after this object is gone.
    int fd = fd_;
    if (!MainThread::isCurrent()) {
        ::close(fd);
        return;
    }
    try {
        utilityQueue().async([fd] { ::close(fd); });
    } catch (...) {
        ::close(fd);
    }
}

void TVCProtectedFileSource::verify() {
    struct stat now {};
    if (fstat(fd_, &now) != 0) throw PlatformError::posix(errno);
    // Modification time is not compared, so this source's own writes within the file still pass.
    if (!S_ISREG(now.st_mode) || now.st_dev != identity_.st_dev || now.st_ino != identity_.st_ino ||
        now.st_size != identity_.st_size)
        throw PlatformError::posix(ESTALE);
}

template <typename Transfer>
size_t TVCProtectedFileSource::transfer(size_t count, uint64_t offset, Transfer move) {
    verify();
    // Subtracting avoids overflow in offset + count: with length 1000 and offset 900, a count of
    // 100 passes and 101 gives EINVAL.
    if (offset > length_ || count > length_ - offset) throw PlatformError::posix(EINVAL);
    size_t done = 0;
    while (done < count) {
        ssize_t moved = move(done, count - done, static_cast<off_t>(offset + done));
        if (moved < 0 && errno == EINTR) continue;
        if (moved < 0) throw PlatformError::posix(errno);
        // End of file inside the checked range cannot be waited out; repeating the call would loop
        // without progress.
        if (moved == 0) throw PlatformError::posix(EIO);
        done += static_cast<size_t>(moved);
    }
    return count;
}

size_t TVCProtectedFileSource::read(void* destination, size_t count, uint64_t offset) {
    auto* out = static_cast<uint8_t*>(destination);
    return transfer(count, offset, [&](size_t done, size_t n, off_t at) { return pread(fd_, out + done, n, at); });
}

size_t TVCProtectedFileSource::write(const void* source, size_t count, uint64_t offset) {
    if (!writable_) throw PlatformError::posix(EROFS);
    const auto* in = static_cast<const uint8_t*>(source);
    return transfer(count, offset, [&](size_t done, size_t n, off_t at) { return pwrite(fd_, in + done, n, at); });
}

void TVCProtectedFileSource::synchronize() {
    verify();
    if (fsync(fd_) != 0) throw PlatformError::posix(errno);
}

}  // namespace tessarine
