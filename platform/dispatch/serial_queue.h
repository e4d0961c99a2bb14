#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/monotonic_clock.h"

namespace tessarine {

// A repeating timer on a serial queue; it stops firing when cancelled or
// destroyed (a handler already queued still runs).
class DispatchTimer {
public:
    explicit DispatchTimer(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
    ~DispatchTimer() { cancel(); }
    DispatchTimer(const DispatchTimer&) = delete;
    DispatchTimer& operator=(const DispatchTimer&) = delete;
    void cancel() { *cancelled_ = true; }

private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// A serial executor: one worker thread runs submitted work in FIFO order;
// delayed work and timers go by the queue's monotonic clock.
class SerialQueue {
public:
    explicit SerialQueue(std::string label, std::shared_ptr<MonotonicClock> clock = MonotonicClock::system());
    ~SerialQueue();  // runs what is queued, then joins the worker

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const noexcept { return label_; }

    void async(std::function<void()> work);
    // Runs work on the queue and waits for it (never call from the queue itself).
    void sync(const std::function<void()>& work);
    // Runs work once the clock has advanced by `delay`, after what is queued then.
    void postAfter(std::chrono::nanoseconds delay, std::function<void()> work);
    // Runs `work` first after `first`, then every `interval` (missed firings
    // coalesce into one) until the timer is cancelled or destroyed.
    std::unique_ptr<DispatchTimer> scheduleRepeating(std::chrono::nanoseconds first, std::chrono::nanoseconds interval,
                                                     std::function<void()> work);
    const std::shared_ptr<MonotonicClock>& clock() const noexcept { return clock_; }
    // Waits until everything submitted so far has run (timers not yet due do not count).
    void drain();
    bool isCurrent() const noexcept;

private:
    struct Timer {
        std::chrono::nanoseconds deadline;
        std::chrono::nanoseconds interval;  // zero: once
        std::function<void()> work;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };
    void run();
    void moveDueTimers();

    std::string label_;
    std::shared_ptr<MonotonicClock> clock_;
    uint64_t clockSubscription_ = 0;
    std::vector<Timer> timers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> pending_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread worker_;
};

// The process-wide queue of utility priority.
SerialQueue& utilityQueue();

}  // namespace tessarine
