#include "platform/dispatch/monotonic_clock.h"

#include <vector>

namespace tessarine {

namespace {

class SystemMonotonicClock final : public MonotonicClock {
public:
    std::chrono::nanoseconds now() const override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    }
    bool isSystem() const override { return true; }
};

}  // namespace

std::shared_ptr<MonotonicClock> MonotonicClock::system() {
    static const auto clock = std::make_shared<SystemMonotonicClock>();
    return clock;
}

void FakeMonotonicClock::advance(std::chrono::nanoseconds by) {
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
