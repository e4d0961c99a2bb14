/*
 * Implements real-time waiting on Qt timers and the steady clock. A sleeping coroutine is
 * suspended by LiveSleep, and both its timer and a requested stop end in LiveSleepState::finish,
 * which resumes it. The stop travels as a queued call to the clock's context object, so the thread
 * that owns the clock must run an event loop.
 */
#include "app/runtime/clock.h"

#include <QMetaObject>
#include <QTimer>

#include <algorithm>

namespace tessarine {
namespace {

using StopCallback = std::stop_callback<std::function<void()>>;

// Rounding up keeps a wait from being cut short: 1.2 ms becomes 2 ms. A negative duration becomes
// 0.
std::chrono::milliseconds roundedUp(Clock::Duration duration) {
    return std::chrono::ceil<std::chrono::milliseconds>(std::max(duration, Clock::Duration::zero()));
}

// One live sleep: a single-shot timer, or a stop, resumes the sleeper once.
struct LiveSleepState {
    QTimer* timer = nullptr;
    std::coroutine_handle<> waiter;
    bool done = false;
    std::unique_ptr<StopCallback> onStop;

    // Timeout and stop can both arrive, so done lets only the first one through. The resume must
    // stay last: the sleeper may run on and destroy its LiveSleep, and this state with it.
    void finish() {
        if (done) return;
        done = true;
        if (timer) {
            timer->stop();
            timer->deleteLater();  // finish may run inside the timer's own signal
            timer = nullptr;
        }
        waiter.resume();
    }
};

class LiveSleep {
public:
    LiveSleep(QObject* context, Clock::Duration duration, std::stop_token stop)
        : context_(context), duration_(duration), stop_(std::move(stop)) {}
    // Even a zero duration suspends and resumes from the event loop.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) {
        state_ = std::make_shared<LiveSleepState>();
        state_->waiter = waiter;
        state_->timer = new QTimer();
        state_->timer->setSingleShot(true);
        state_->timer->setTimerType(Qt::PreciseTimer);
        LiveSleepState* state = state_.get();
        QObject::connect(state->timer, &QTimer::timeout, state->timer, [state] { state->finish(); });
        state->timer->start(roundedUp(duration_));
        // A stop may come from any thread: the sleeper resumes on the clock's.
        std::weak_ptr<LiveSleepState> weak = state_;
        QObject* context = context_;
        // With a stop already requested, the callback runs inside this constructor. Queuing the
        // call keeps finish from resuming the sleeper while await_suspend is still at work.
        state_->onStop = std::make_unique<StopCallback>(stop_, std::function<void()>([context, weak] {
                                                            QMetaObject::invokeMethod(
                                                                context,
                                                                [weak] {
                                                                    // The lock fails when the sleep ended before the
                                                                    // queued call arrived; otherwise it keeps the state
                                                                    // alive until finish returns.
                                                                    if (auto state = weak.lock()) state->finish();
                                                                },
                                                                Qt::QueuedConnection);
                                                        }));
    }
    void await_resume() const noexcept {}

private:
    QObject* context_;
    Clock::Duration duration_;
    std::stop_token stop_;
    std::shared_ptr<LiveSleepState> state_;
};

class LiveTimer final : public ClockTimer {
public:
    LiveTimer(Clock::Duration interval, std::function<void()> tick) {
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, std::move(tick));
        // An interval of 0 would make QTimer fire on every pass of the event loop, so the shortest
        // is 1 ms.
        timer_.start(std::max(roundedUp(interval), std::chrono::milliseconds(1)));
    }

private:
    QTimer timer_;
};

}  // namespace

LiveClock::LiveClock() : start_(std::chrono::steady_clock::now()), context_(std::make_unique<QObject>()) {}
LiveClock::~LiveClock() = default;

Clock::Duration LiveClock::now() const { return std::chrono::steady_clock::now() - start_; }

QCoro::Task<> LiveClock::sleep(Duration duration, std::stop_token stop) {
    if (stop.stop_requested()) co_return;
    co_await LiveSleep(context_.get(), duration, std::move(stop));
}

std::unique_ptr<ClockTimer> LiveClock::repeating(Duration interval, std::function<void()> tick) {
    return std::make_unique<LiveTimer>(interval, std::move(tick));
}

}  // namespace tessarine
