/*
 * Runs submitted work one item at a time on a worker thread, with timers feeding the same queue.
 * Callers add to pending_ or timers_ under mutex_ and signal wake_; run() turns due timers into
 * pending work, takes the front item and runs it with the mutex released. On destruction the
 * pending work still runs, while timers that have not reached the queue are dropped.
 */
#include "platform/dispatch/serial_queue.h"

#include <algorithm>
#include <utility>

namespace tessarine {

// The worker starts inside the initializer list, so worker_ must stay the last member: run() uses
// the others at once.
SerialQueue::SerialQueue(std::string label, std::shared_ptr<MonotonicClock> clock)
    : label_(std::move(label)), clock_(std::move(clock)), worker_([this] { run(); }) {
    // The empty lock waits until the worker is asleep or has yet to look at the clock. Without it,
    // a move between that look and the wait would go unnoticed.
    clockSubscription_ = clock_->subscribe([this] {
        { std::lock_guard lock(mutex_); }
        wake_.notify_all();
    });
}

SerialQueue::~SerialQueue() {
    clock_->unsubscribe(clockSubscription_);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

void SerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void SerialQueue::sync(const std::function<void()>& work) {
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    async([&] {
        work();
        // Held through the notify: otherwise the waiter could see done, return and destroy the
        // condition variable still in use here.
        std::lock_guard lock(doneMutex);
        done = true;
        doneSignal.notify_one();
    });
    std::unique_lock lock(doneMutex);
    doneSignal.wait(lock, [&] { return done; });
}

void SerialQueue::postAfter(std::chrono::nanoseconds delay, std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        timers_.push_back({clock_->now() + std::max(delay, std::chrono::nanoseconds(0)), std::chrono::nanoseconds(0),
                           std::move(work), std::make_shared<std::atomic<bool>>(false)});
    }
    wake_.notify_one();
}

std::unique_ptr<DispatchTimer> SerialQueue::scheduleRepeating(std::chrono::nanoseconds first,
                                                              std::chrono::nanoseconds interval,
                                                              std::function<void()> work) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(mutex_);
        // The interval is at least 1 ns because zero marks a timer that fires once.
        timers_.push_back({clock_->now() + std::max(first, std::chrono::nanoseconds(0)),
                           std::max(interval, std::chrono::nanoseconds(1)), std::move(work), cancelled});
    }
    wake_.notify_one();
    return std::make_unique<DispatchTimer>(cancelled);
}

// Under mutex_: due timers become queued work, in deadline order.
void SerialQueue::moveDueTimers() {
    const auto now = clock_->now();
    std::erase_if(timers_, [](const Timer& timer) { return timer.cancelled->load(); });
    std::vector<Timer*> due;
    for (auto& timer : timers_)
        if (timer.deadline <= now) due.push_back(&timer);
    // Stable, so timers with equal deadlines fire in the order they were added.
    std::stable_sort(due.begin(), due.end(), [](const Timer* a, const Timer* b) { return a->deadline < b->deadline; });
    for (Timer* timer : due) {
        if (timer->interval.count() == 0) {
            pending_.push_back(std::move(timer->work));
            *timer->cancelled = true;  // fired once: removed below
            continue;
        }
        // The flag is read again when the item runs, so a cancel made while it was queued skips
        // the work.
        pending_.push_back([work = timer->work, cancelled = timer->cancelled] {
            if (!*cancelled) work();
        });
        timer->deadline += timer->interval;
        // With interval 10, deadline 100 and now 135, one firing is queued; 110 is already past,
        // so the next comes at 145.
        if (timer->deadline <= now) timer->deadline = now + timer->interval;
    }
    std::erase_if(timers_, [](const Timer& timer) { return timer.cancelled->load(); });
}

void SerialQueue::drain() {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough, since the last item may still be running; busy_ covers that.
    idle_.wait(lock, [this] { return pending_.empty() && !busy_; });
}

bool SerialQueue::isCurrent() const noexcept { return std::this_thread::get_id() == worker_.get_id(); }

void SerialQueue::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        for (;;) {
            if (!stopping_) moveDueTimers();
            if (stopping_ || !pending_.empty()) break;
            // Time on another clock cannot be slept through, so the worker waits for the clock's
            // own signal.
            if (timers_.empty() || !clock_->isSystem()) {
                wake_.wait(lock);
                continue;
            }
            auto earliest = timers_.front().deadline;
            for (const auto& timer : timers_) earliest = std::min(earliest, timer.deadline);
            const auto left = earliest - clock_->now();
            wake_.wait_for(lock, left);
        }
        if (pending_.empty()) return;  // stopping with nothing left
        auto work = std::move(pending_.front());
        pending_.pop_front();
        busy_ = true;
        // Released so that work may itself post to this queue.
        lock.unlock();
        work();
        lock.lock();
        busy_ = false;
        if (pending_.empty()) idle_.notify_all();
    }
}

SerialQueue& utilityQueue() {
    // Never destroyed: threads still posting while the process exits must not
    // meet a queue that static destruction already took down.
    static SerialQueue* const queue = new SerialQueue("com.ombrix.tessarinemount.utility");
    return *queue;
}

}  // namespace tessarine
