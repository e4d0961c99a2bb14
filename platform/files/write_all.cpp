/*
 * Repeats write(2) from where the last call stopped until nothing is left; a `length` of zero
 * succeeds without any call, whatever the descriptor.
 */
#include "platform/files/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace tessarine {

bool writeAll(int fd, const void* data, size_t length) {
    const auto* at = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t wrote = ::write(fd, at, length);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            if (wrote == 0) errno = EIO;
            return false;
        }
        at += wrote;
        length -= size_t(wrote);
    }
    return true;
}

}  // namespace tessarine
