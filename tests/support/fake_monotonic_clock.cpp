/*
 * Moves a test's clock by hand and wakes whoever subscribed to it.
 */
#include "tests/support/fake_monotonic_clock.h"

namespace tessarine {

void FakeMonotonicClock::advance(std::chrono::nanoseconds by) {
    // The time moves before the callbacks run, so a woken subscriber already reads the new now().
    now_ += by.count();
    std::lock_guard lock(subscribersLock_);
    for (const auto& [token, woken] : subscribers_) woken();
}

uint64_t FakeMonotonicClock::subscribe(std::function<void()> woken) {
    std::lock_guard lock(subscribersLock_);
    subscribers_[nextToken_] = std::move(woken);
    return nextToken_++;
}

void FakeMonotonicClock::unsubscribe(uint64_t token) {
    std::lock_guard lock(subscribersLock_);
    subscribers_.erase(token);
}

}  // namespace tessarine
