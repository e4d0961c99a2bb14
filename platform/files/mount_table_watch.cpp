/*
 * Rereads a mount table through one open descriptor and sleeps in poll until it changes, the time
 * is up or a stop arrives. A stoppable watch polls an eventfd beside the table; stop() raises its
 * counter and nothing here reads it back, so it stays readable for later waits too.
 */
#include "platform/files/mount_table_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "platform/files/system_files.h"

namespace tessarine {

MountTableWatch::MountTableWatch(const std::string& path, bool stoppable)
    : table_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), stoppable_(stoppable) {
    if (table_.valid() && stoppable) stop_.reset(::eventfd(0, EFD_CLOEXEC));
}

bool MountTableWatch::read(std::string& text) {
    return ::lseek(table_.get(), 0, SEEK_SET) == 0 && readToEnd(table_.get(), text);
}

MountTableWatch::Wait MountTableWatch::wait(int timeoutMilliseconds) {
    using Clock = std::chrono::steady_clock;
    // Fixed once, so that a poll restarted after a signal waits only for the rest of the time.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    for (;;) {
        int left = -1;
        if (timeoutMilliseconds >= 0) {
            // Rounded up: with 0.4 ms left poll gets 1, where 0 would spin until the deadline.
            const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            left = rest > 0 ? int(rest) : 0;
        }
        pollfd entries[2] = {{table_.get(), POLLPRI, 0}, {stop_.get(), POLLIN, 0}};
        const int ready = ::poll(entries, stop_.valid() ? 2 : 1, left);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Wait::failed;
        }
        if (stop_.valid() && entries[1].revents) return Wait::stopped;
        // poll reports POLLERR without being asked for it.
        if (entries[0].revents & (POLLPRI | POLLERR)) return Wait::changed;
        if (ready == 0 || (timeoutMilliseconds >= 0 && Clock::now() >= deadline)) return Wait::timedOut;
    }
}

void MountTableWatch::stop() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stop_.get(), &one, sizeof one);
}

}  // namespace tessarine
