/*
 * Turns a clock deadline into what poll(2) needs, a time-out or a descriptor that an eventfd
 * provides when the clock is not the system's.
 */
#include "platform/dispatch/clock_deadline.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace tessarine {

// The deadline is computed from clock_, as the parameter has been moved from by then; this needs
// clock_ declared before deadline_.
ClockDeadline::ClockDeadline(std::shared_ptr<MonotonicClock> clock, std::chrono::nanoseconds after)
    : clock_(std::move(clock)), deadline_(clock_->now() + after) {
    if (clock_->isSystem()) return;
    // Non-blocking, so that passed() can read it when no move is waiting.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return;  // waits then look at the clock once a millisecond
    subscription_ = clock_->subscribe([fd = wake_] {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(fd, &one, sizeof one);
    });
}

ClockDeadline::~ClockDeadline() {
    if (wake_ < 0) return;
    // No wake-up runs once unsubscribe has returned.
    clock_->unsubscribe(subscription_);
    ::close(wake_);
}

bool ClockDeadline::passed() {
    if (wake_ >= 0) {
        uint64_t count;
        [[maybe_unused]] ssize_t ignored = ::read(wake_, &count, sizeof count);
    }
    return clock_->now() >= deadline_;
}

int ClockDeadline::pollMilliseconds() const {
    if (!clock_->isSystem()) return wake_ >= 0 ? -1 : 1;
    const auto left = deadline_ - clock_->now();
    if (left.count() <= 0) return 0;
    // With 1.2 ms left this gives 2; rounding down would end in polls of 0 ms that spin until the
    // deadline.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return int(std::min<long long>(milliseconds, INT_MAX));
}

}  // namespace tessarine
