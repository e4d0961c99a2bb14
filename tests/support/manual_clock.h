#pragma once

#include <QCoro/QCoroTask>
#include <QObject>

#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <vector>

#include "app/runtime/clock.h"

namespace tessarine {

// Virtual time for tests: nothing waits in real time. A pending sleep makes
// the clock move, in a later turn of the event loop, to the earliest pending
// deadline; the sleeps due then end together, and the repeating timers due
// on the way tick in deadline order. advance() moves time by hand. Every
// sleep asked for is recorded.
class ManualClock final : public Clock {
public:
    ManualClock();
    ~ManualClock() override;
    Duration now() const override { return now_; }
    QCoro::Task<> sleep(Duration duration, std::stop_token stop = {}) override;
    std::unique_ptr<ClockTimer> repeating(Duration interval, std::function<void()> tick) override;

    // Moves virtual time forward, running what falls due on the way.
    void advance(Duration by);
    // The durations of every sleep asked for, in order.
    const std::vector<Duration>& sleeps() const noexcept { return sleeps_; }
    size_t pendingSleeps() const noexcept { return sleepers_.size(); }

private:
    class Sleep;
    class Timer;
    friend class Sleep;
    friend class Timer;

    struct Sleeper {
        Duration deadline;
        std::coroutine_handle<> waiter;
        std::stop_token stop;
        std::unique_ptr<std::stop_callback<std::function<void()>>> onStop;
    };
    struct Ticker {
        Duration next;
        Duration interval;
        std::function<void()> tick;
    };

    void scheduleStep();
    void step();
    void advanceTo(Duration target, uint64_t sleepersBefore);
    void wake(uint64_t id);

    Duration now_{0};
    uint64_t nextId_ = 1;
    bool stepScheduled_ = false;
    std::map<uint64_t, Sleeper> sleepers_;
    std::map<uint64_t, Ticker> tickers_;
    std::vector<Duration> sleeps_;
    std::unique_ptr<QObject> context_;
};

}  // namespace tessarine
