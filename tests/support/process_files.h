#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tessarine::testing {

// The bytes of a /proc file such as /proc/PID/cmdline; empty when the process
// is gone, even while the file is being read (reads then fail with ESRCH).
inline std::string processFileText(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, size_t(got));
    }
    ::close(fd);
    return text;
}

}  // namespace tessarine::testing
