/*
 * Holds the time as an atomic count of nanoseconds, so now() takes no lock, while one mutex guards
 * the subscriber map and the token counter.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "platform/dispatch/monotonic_clock.h"

namespace tessarine {

// A clock that stands still until the test moves it.
class FakeMonotonicClock final : public MonotonicClock {
public:
    explicit FakeMonotonicClock(std::chrono::nanoseconds start = std::chrono::seconds(1000)) : now_(start.count()) {}
    std::chrono::nanoseconds now() const override { return std::chrono::nanoseconds(now_.load()); }
    void advance(std::chrono::nanoseconds by);
    uint64_t subscribe(std::function<void()> woken) override;
    void unsubscribe(uint64_t token) override;

private:
    std::atomic<int64_t> now_;
    std::mutex subscribersLock_;
    // Counts up from 1 and is never reset, so a token is not reused after unsubscribe.
    uint64_t nextToken_ = 1;
    std::map<uint64_t, std::function<void()>> subscribers_;
};

}  // namespace tessarine
