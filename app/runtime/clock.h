#pragma once

#include <QCoro/QCoroTask>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

namespace tessarine {

// A repeating timer of a Clock; destroying it stops it. A timer never
// outlives the clock that made it.
class ClockTimer {
public:
    virtual ~ClockTimer() = default;
};

// Every time-dependent wait of the application goes through a Clock, so that
// tests run them in virtual time. Used on the main actor.
class Clock {
public:
    using Duration = std::chrono::nanoseconds;

    virtual ~Clock() = default;
    // Monotonic time since the clock's own start.
    virtual Duration now() const = 0;
    // Suspends for `duration`; a stop ends the sleep early, without an error.
    virtual QCoro::Task<> sleep(Duration duration, std::stop_token stop = {}) = 0;
    // Calls `tick` every `interval` until the returned timer is destroyed.
    virtual std::unique_ptr<ClockTimer> repeating(Duration interval, std::function<void()> tick) = 0;
};

// Real time on QTimer.
class LiveClock final : public Clock {
public:
    LiveClock();
    ~LiveClock() override;
    Duration now() const override;
    QCoro::Task<> sleep(Duration duration, std::stop_token stop = {}) override;
    std::unique_ptr<ClockTimer> repeating(Duration interval, std::function<void()> tick) override;

private:
    std::chrono::steady_clock::time_point start_;
    std::unique_ptr<QObject> context_;
};

}  // namespace tessarine
