#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tessarine {

// The uptime clock that timers and time-outs read; tests swap in a fake.
class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    virtual std::chrono::nanoseconds now() const = 0;
    // Whether waits can sleep on the system's steady clock (the fake wakes its waiters itself).
    virtual bool isSystem() const { return false; }
    // Called whenever the time jumps (the fake); answers a token for unsubscribe.
    virtual uint64_t subscribe(std::function<void()>) { return 0; }
    virtual void unsubscribe(uint64_t) {}

    static std::shared_ptr<MonotonicClock> system();
};

}  // namespace tessarine
