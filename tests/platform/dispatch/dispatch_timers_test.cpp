#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "platform/dispatch/serial_queue.h"
#include "tests/support/fake_monotonic_clock.h"

namespace tessarine {
namespace {

using namespace std::chrono_literals;

// What ran on the queue, in order; read after a drain.
struct Journal {
    std::mutex lock;
    std::vector<std::string> entries;
    void add(std::string entry) {
        std::lock_guard guard(lock);
        entries.push_back(std::move(entry));
    }
    std::vector<std::string> read() {
        std::lock_guard guard(lock);
        return entries;
    }
};

// Advances the fake clock and lets the queue run what became due.
void advanceAndSettle(FakeMonotonicClock& clock, SerialQueue& queue, std::chrono::nanoseconds by) {
    clock.advance(by);
    // The worker moves due timers when woken; a sync after it makes them visible.
    queue.sync([] {});
    queue.drain();
}

TEST(DispatchTimers, DelayedWorkRunsOnlyOnceTheClockGetsThereInDeadlineOrder) {
    auto clock = std::make_shared<FakeMonotonicClock>();
    SerialQueue queue("test.delayed", clock);
    Journal journal;
    queue.postAfter(2s, [&] { journal.add("late"); });
    queue.postAfter(1s, [&] { journal.add("early"); });
    queue.async([&] { journal.add("now"); });
    queue.drain();
    EXPECT_EQ(journal.read(), std::vector<std::string>{"now"});
    advanceAndSettle(*clock, queue, 999ms);
    EXPECT_EQ(journal.read(), std::vector<std::string>{"now"});
    advanceAndSettle(*clock, queue, 2s);
    EXPECT_EQ(journal.read(), (std::vector<std::string>{"now", "early", "late"}));
}

TEST(DispatchTimers, RepeatingTimersCoalesceMissedFiringsAndStopWhenCancelled) {
    auto clock = std::make_shared<FakeMonotonicClock>();
    SerialQueue queue("test.repeating", clock);
    std::atomic<int> fired{0};
    auto timer = queue.scheduleRepeating(3s, 3s, [&] { ++fired; });
    advanceAndSettle(*clock, queue, 2s);
    EXPECT_EQ(fired, 0);
    advanceAndSettle(*clock, queue, 1s);
    EXPECT_EQ(fired, 1);
    advanceAndSettle(*clock, queue, 3s);
    EXPECT_EQ(fired, 2);
    advanceAndSettle(*clock, queue, 10s);
    EXPECT_EQ(fired, 3) << "three missed periods fire once";
    advanceAndSettle(*clock, queue, 2s);
    EXPECT_EQ(fired, 3) << "the next period counts from the late firing";
    advanceAndSettle(*clock, queue, 1s);
    EXPECT_EQ(fired, 4);
    timer.reset();
    advanceAndSettle(*clock, queue, 30s);
    EXPECT_EQ(fired, 4);
}

TEST(DispatchTimers, PendingTimersDoNotHoldUpDestructionAndTheSystemClockFires) {
    std::atomic<bool> ran{false};
    {
        auto clock = std::make_shared<FakeMonotonicClock>();
        SerialQueue queue("test.teardown.timers", clock);
        queue.postAfter(1h, [&] { ran = true; });
        auto timer = queue.scheduleRepeating(1h, 1h, [&] { ran = true; });
    }
    EXPECT_FALSE(ran);

    SerialQueue queue("test.system.clock");
    std::promise<void> fired;
    queue.postAfter(5ms, [&] { fired.set_value(); });
    EXPECT_EQ(fired.get_future().wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace tessarine
