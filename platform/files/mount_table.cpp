#include "platform/files/mount_table.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/files/system_files.h"

namespace tessarine {
namespace {

constexpr int kReadAttempts = 8;

// The kernel marks an open mount table with POLLPRI once the table changed
// after the last poll of that descriptor.
bool changeReported(int fd) {
    pollfd entry{fd, POLLPRI, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, 0);
        if (ready >= 0) return ready > 0 && (entry.revents & (POLLPRI | POLLERR)) != 0;
        if (errno != EINTR) return true;  // unknown: read again
    }
}

bool readFromStart(int fd, std::string& text) { return ::lseek(fd, 0, SEEK_SET) == 0 && readToEnd(fd, text); }

struct Cache {
    std::mutex lock;
    int fd = -1;
    uint64_t reads = 0;
    bool changing = false;  // the last read saw a change: read again next time
    MountTableText current;
};

}  // namespace

MountTableText currentMountTable() {
    static Cache cache;
    std::lock_guard guard(cache.lock);
    if (cache.fd < 0) {
        cache.fd = ::open(kProcessMountTable, O_RDONLY | O_CLOEXEC);
        if (cache.fd < 0) return {};
    }
    if (cache.current.text && !cache.changing && !changeReported(cache.fd)) return cache.current;
    auto text = std::make_shared<std::string>();
    cache.changing = true;
    for (int attempt = 0; attempt < kReadAttempts && cache.changing; ++attempt) {
        if (!readFromStart(cache.fd, *text)) {
            const int error = errno;
            ::close(cache.fd);
            cache.fd = -1;
            cache.current = {};
            errno = error;
            return {};
        }
        cache.changing = changeReported(cache.fd);
    }
    cache.current = {std::move(text), ++cache.reads};
    return cache.current;
}

std::shared_ptr<const std::string> mountTableText(const std::string& path) {
    if (path == kProcessMountTable) return currentMountTable().text;
    std::optional<std::string> text = readSystemFile(path, SIZE_MAX);
    if (!text) return nullptr;
    return std::make_shared<const std::string>(std::move(*text));
}

}  // namespace tessarine
