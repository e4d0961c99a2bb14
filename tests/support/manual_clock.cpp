/*
 * Runs sleeps and repeating timers on virtual time, driven by queued calls on a private QObject. A
 * sleep suspends its coroutine, stores the handle under a fresh id and queues a step; the step
 * ends stopped sleeps or moves time to the earliest deadline. Both steps and manual advances go
 * through advanceTo, which runs due tickers and sleepers in time order. Sleepers and tickers draw
 * ids from one rising counter, so a larger id means a later start.
 */
#include "tests/support/manual_clock.h"

#include <QMetaObject>

#include <algorithm>
#include <limits>

namespace tessarine {
namespace {

using StopCallback = std::stop_callback<std::function<void()>>;

}  // namespace

class ManualClock::Sleep {
public:
    Sleep(ManualClock* clock, Duration deadline, std::stop_token stop)
        : clock_(clock), deadline_(deadline), stop_(std::move(stop)) {}
    // Even a zero-length sleep suspends, so it ends through wake() and not inside the call that
    // began it.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) {
        uint64_t id = clock_->nextId_++;
        Sleeper& sleeper = clock_->sleepers_[id];
        sleeper.deadline = deadline_;
        sleeper.waiter = waiter;
        sleeper.stop = stop_;
        ManualClock* clock = clock_;
        QObject* context = clock_->context_.get();
        // The callback runs on the thread that requests the stop, or right here if that already
        // happened, so it only queues the wake. It carries the id, not the handle: a sleep that
        // ended meanwhile is simply not found.
        sleeper.onStop =
            std::make_unique<StopCallback>(stop_, std::function<void()>([context, clock, id] {
                                               QMetaObject::invokeMethod(
                                                   context, [clock, id] { clock->wake(id); }, Qt::QueuedConnection);
                                           }));
        clock_->scheduleStep();
    }
    void await_resume() const noexcept {}

private:
    ManualClock* clock_;
    Duration deadline_;
    std::stop_token stop_;
};

class ManualClock::Timer final : public ClockTimer {
public:
    Timer(ManualClock* clock, uint64_t id) : clock_(clock), id_(id) {}
    // Touches the clock, so a timer must be destroyed before its clock.
    ~Timer() override { clock_->tickers_.erase(id_); }

private:
    ManualClock* clock_;
    uint64_t id_;
};

ManualClock::ManualClock() : context_(std::make_unique<QObject>()) {}
ManualClock::~ManualClock() = default;

QCoro::Task<> ManualClock::sleep(Duration duration, std::stop_token stop) {
    // Records the duration as asked, even when it is negative or the stop is already requested.
    sleeps_.push_back(duration);
    if (stop.stop_requested()) co_return;
    co_await Sleep(this, now_ + std::max(duration, Duration::zero()), std::move(stop));
}

std::unique_ptr<ClockTimer> ManualClock::repeating(Duration interval, std::function<void()> tick) {
    // An interval of at least one unit makes each tick move the ticker on; with zero, advanceTo
    // would never end.
    interval = std::max(interval, Duration(1));
    uint64_t id = nextId_++;
    tickers_[id] = Ticker{now_ + interval, interval, std::move(tick)};
    return std::make_unique<Timer>(this, id);
}

void ManualClock::advance(Duration by) {
    // The largest id as the bound lets sleeps begun during the advance end in it too, if they fall
    // due by the target.
    advanceTo(now_ + std::max(by, Duration::zero()), std::numeric_limits<uint64_t>::max());
}

void ManualClock::scheduleStep() {
    if (stepScheduled_) return;
    stepScheduled_ = true;
    QMetaObject::invokeMethod(
        context_.get(), [this] { step(); }, Qt::QueuedConnection);
}

void ManualClock::step() {
    // Cleared first, so that a sleep begun by code resumed below can queue the next step.
    stepScheduled_ = false;
    // A stopped sleep ends where time stands; time moves on in a later step.
    std::vector<uint64_t> stopped;
    for (const auto& [id, sleeper] : sleepers_) {
        if (sleeper.stop.stop_requested()) stopped.push_back(id);
    }
    // The ids were gathered beforehand because wake() erases from the map and resumes code that
    // may add to it.
    for (uint64_t id : stopped) wake(id);
    if (!stopped.empty()) {
        if (!sleepers_.empty()) scheduleStep();
        return;
    }
    if (sleepers_.empty()) return;
    Duration earliest = sleepers_.begin()->second.deadline;
    for (const auto& [id, sleeper] : sleepers_) earliest = std::min(earliest, sleeper.deadline);
    // Sleeps that begin while this step runs wait for the next one.
    advanceTo(earliest, nextId_);
    if (!sleepers_.empty()) scheduleStep();
}

// Scans both maps afresh each round, since a tick or a resumed coroutine may change either. From 0
// to 10 with a ticker of interval 3 and a sleep due at 10, it ticks at 3, 6 and 9, then wakes the
// sleeper at 10. On a tie the ticker goes first. Stopped sleepers are passed over, so they don't
// move time to their deadline.
void ManualClock::advanceTo(Duration target, uint64_t sleepersBefore) {
    for (;;) {
        const Ticker* ticker = nullptr;
        uint64_t tickerId = 0;
        for (const auto& [id, candidate] : tickers_) {
            if (candidate.next <= target && (!ticker || candidate.next < ticker->next)) {
                ticker = &candidate;
                tickerId = id;
            }
        }
        const Sleeper* sleeper = nullptr;
        uint64_t sleeperId = 0;
        for (const auto& [id, candidate] : sleepers_) {
            if (id < sleepersBefore && candidate.deadline <= target && !candidate.stop.stop_requested() &&
                (!sleeper || candidate.deadline < sleeper->deadline)) {
                sleeper = &candidate;
                sleeperId = id;
            }
        }
        if (!ticker && !sleeper) break;
        if (ticker && (!sleeper || ticker->next <= sleeper->deadline)) {
            now_ = std::max(now_, ticker->next);
            Ticker& due = tickers_[tickerId];
            due.next += due.interval;
            auto tick = due.tick;  // the tick may destroy its timer
            tick();
        } else {
            now_ = std::max(now_, sleeper->deadline);
            wake(sleeperId);
        }
    }
    now_ = std::max(now_, target);
}

void ManualClock::wake(uint64_t id) {
    auto found = sleepers_.find(id);
    if (found == sleepers_.end()) return;
    std::coroutine_handle<> waiter = found->second.waiter;
    // Erased before resuming, so that a second wake for the same id, from a stop and a deadline
    // together, does nothing.
    sleepers_.erase(found);
    waiter.resume();
}

}  // namespace tessarine
