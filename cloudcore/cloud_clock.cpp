/*
 * Reads the wall clock and sleeps by polling a timer descriptor beside an event descriptor, which
 * a stop request writes to so that the wait ends at once.
 */
#include "cloudcore/cloud_clock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>

#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "platform/files/unique_fd.h"

namespace tessarine {
namespace {

UniqueFd owned(int fd) {
    if (fd < 0) throw PlatformError::posix(errno);
    return UniqueFd(fd);
}

class SystemCloudClock final : public CloudClock {
public:
    CloudDate now() override {
        const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
        return std::chrono::duration<double>(sinceEpoch).count() - kCloudReferenceDateOffset;
    }

    void sleep(double seconds, std::stop_token stop) override {
        // Tested before the duration, so even a sleep of zero seconds throws after a stop request.
        if (stop.stop_requested()) throw CancellationError();
        // Written as a negation so that NaN returns here too.
        if (!(seconds > 0)) return;
        const UniqueFd timer = owned(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC));
        const UniqueFd wake = owned(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        itimerspec due{};
        const double whole = std::floor(seconds);
        due.it_value.tv_sec = time_t(whole);
        due.it_value.tv_nsec = long((seconds - whole) * 1e9);
        // An all-zero time would disarm the timer and poll() would wait without end; 1e-10 s
        // truncates to 0 ns and becomes 1 ns.
        if (due.it_value.tv_sec == 0 && due.it_value.tv_nsec == 0) due.it_value.tv_nsec = 1;
        if (::timerfd_settime(timer.get(), 0, &due, nullptr) != 0) throw PlatformError::posix(errno);
        // Declared after wake, so it is destroyed first and cannot write to a closed descriptor.
        const std::stop_callback onStop(stop, [&wake] {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t put = ::write(wake.get(), &one, sizeof one);
        });
        pollfd waits[2] = {{timer.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        for (;;) {
            const int ready = ::poll(waits, 2, -1);
            // The timer keeps running through a signal, so polling again does not lengthen the
            // sleep.
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) throw PlatformError::posix(errno);
            if (waits[1].revents != 0 || stop.stop_requested()) throw CancellationError();
            if (waits[0].revents != 0) return;
        }
    }
};

}  // namespace

CloudClock& systemCloudClock() {
    static SystemCloudClock clock;
    return clock;
}

}  // namespace tessarine
