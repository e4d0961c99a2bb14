#include "guard/events/mount_table_source.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace tessarine {

MountTableEventSource::~MountTableEventSource() {
    if (watcher_.joinable()) {
        [[maybe_unused]] ssize_t written = ::write(stop_[1], "x", 1);
        watcher_.join();
    }
    for (int fd : {stop_[0], stop_[1], table_})
        if (fd >= 0) ::close(fd);
}

bool MountTableEventSource::connect(Handler handler, std::string& reason) {
    if (watcher_.joinable()) {
        reason = "the mount table is watched already";
        return false;
    }
    table_ = ::open(mountInfoPath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (table_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
        reason = mountInfoPath_ + ": " + std::strerror(errno);
        return false;
    }
    watcher_ = std::thread([this, handler = std::move(handler)] { watch(handler); });
    return true;
}

void MountTableEventSource::watch(Handler handler) {
    char discard[4096];
    // The kernel signals a change until the table has been read again.
    auto readTable = [&] {
        ::lseek(table_, 0, SEEK_SET);
        while (::read(table_, discard, sizeof discard) > 0) {
        }
    };
    readTable();
    for (;;) {
        pollfd entries[2] = {{stop_[0], POLLIN, 0}, {table_, POLLPRI, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (entries[0].revents) return;
        if (!(entries[1].revents & (POLLPRI | POLLERR))) continue;
        readTable();
        // A mount and an unmount look alike here; the rule for both is the same.
        GuardEventMessage message;
        message.version = 2;
        message.action = GuardActionType::notify;
        message.eventType = guard_event::kNotifyMount;
        message.sequence = ++sequence_;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        message.timeSeconds = now.tv_sec;
        message.timeNanoseconds = now.tv_nsec;
        message.machTime = static_cast<uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(now.tv_nsec);
        handler(message);
    }
}

}  // namespace tessarine
