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
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return std::nullopt;
        }
        if (got == 0) break;
        text.append(buffer, size_t(got));
        if (text.size() > limit) {
            ::close(fd);
            errno = EFBIG;
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

bool readToEnd(int fd, std::string& text) {
    text.clear();
    size_t used = 0;
    for (;;) {
        if (text.size() - used < 65536) text.resize(std::max<size_t>(text.size() * 2, used + 65536));
        const ssize_t got = ::read(fd, text.data() + used, text.size() - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            text.clear();
            return false;
        }
        if (got == 0) break;
        used += size_t(got);
    }
    text.resize(used);
    return true;
}

}  // namespace tessarine
