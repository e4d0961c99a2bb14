#include "app/runtime/timed_wait.h"

namespace tessarine {

LiveTimedWait::LiveTimedWait(std::stop_token stop) : clock_(std::make_shared<LiveClock>()), stop_(std::move(stop)) {}

QCoro::Task<> LiveTimedWait::sleep(Clock::Duration duration) {
    // The task keeps the clock, whatever becomes of the wait.
    std::shared_ptr<LiveClock> clock = clock_;
    co_await clock->sleep(duration, stop_);
}

}  // namespace tessarine
