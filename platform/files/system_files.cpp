/*
 * Reads whole files into a string with one loop over read(2); the path form opens the file, hands
 * its descriptor to that loop and closes it.
 */
#include "platform/files/system_files.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace tessarine {

std::optional<std::string> readSystemFile(const std::string& path, size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    const bool read = readToEnd(fd, text, limit);
    // close may change errno, so the read's error is kept across it.
    const int error = errno;
    ::close(fd);
    if (!read) {
        errno = error;
        return std::nullopt;
    }
    return text;
}

bool readToEnd(int fd, std::string& text, size_t limit) {
    text.clear();
    // Until the last resize, text.size() is the room and `used` the bytes filled: with 1000 of
    // 4096 used, the next round grows the room to 8192.
    size_t used = 0;
    for (;;) {
        // Room doubles: small files cost one page, a large table few reads.
        if (text.size() - used < 4096) text.resize(std::max<size_t>(text.size() * 2, used + 4096));
        const ssize_t got = ::read(fd, text.data() + used, text.size() - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            text.clear();
            return false;
        }
        if (got == 0) break;
        used += size_t(got);
        if (used > limit) {
            text.clear();
            errno = EFBIG;
            return false;
        }
    }
    text.resize(used);
    return true;
}

}  // namespace tessarine
