#pragma once

#include <chrono>
#include <memory>

#include "platform/dispatch/monotonic_clock.h"

namespace tessarine {

// A deadline on a monotonic clock for code that waits in poll(2). On the
// system clock the poll's own time-out ends the wait; on a fake clock a
// descriptor becomes readable whenever the clock moves, so the waiter looks
// at the clock again.
class ClockDeadline {
public:
    ClockDeadline(std::shared_ptr<MonotonicClock> clock, std::chrono::nanoseconds after);
    ~ClockDeadline();
    ClockDeadline(const ClockDeadline&) = delete;
    ClockDeadline& operator=(const ClockDeadline&) = delete;

    // Looks at the clock; takes the wake-up that prompted the look first, so
    // a move that comes after it wakes the next wait.
    bool passed();
    // The poll time-out: what is left in whole milliseconds, rounded up; -1
    // (no time-out) on a clock that wakes its waiters itself.
    int pollMilliseconds() const;
    // Readable once the clock has moved; -1 on the system clock.
    int wakeDescriptor() const noexcept { return wake_; }

private:
    std::shared_ptr<MonotonicClock> clock_;
    std::chrono::nanoseconds deadline_;
    int wake_ = -1;
    uint64_t subscription_ = 0;
};

}  // namespace tessarine
