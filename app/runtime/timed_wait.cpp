#include "app/runtime/timed_wait.h"

namespace tessarine {
namespace {

// The task keeps the clock, whatever becomes of the wait.
QCoro::Task<> sleepOn(std::shared_ptr<LiveClock> clock, std::stop_token stop, Clock::Duration duration) {
    co_await clock->sleep(duration, std::move(stop));
}

}  // namespace

LiveTimedWait::LiveTimedWait(std::stop_token stop) : clock_(std::make_shared<LiveClock>()), stop_(std::move(stop)) {}

QCoro::Task<> LiveTimedWait::sleep(Clock::Duration duration) { return sleepOn(clock_, stop_, duration); }

}  // namespace tessarine
