/*
 * Checks the pieces that coroutines on the main thread are built from: blocking work on thread
 * pools, tasks shared by several awaiters, manual and live clocks, and tasks tied to an owner. The
 * coroutines start at once and run to their first suspension, so calling one already queues its
 * work or its sleep; QCoro::waitFor or pumpEventsUntil then runs the event loop until they finish.
 * ManualClock replaces real waiting by virtual time, which lets the tests compare exact times.
 */
#include <QCoro/QCoroTask>
#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "app/runtime/blocking_work.h"
#include "app/runtime/clock.h"
#include "app/runtime/main_actor.h"
#include "app/runtime/owned_task.h"
#include "app/runtime/shared_task.h"
#include "tests/app/runtime/event_pump.h"
#include "tests/support/manual_clock.h"

namespace tessarine {
namespace {

using namespace std::chrono_literals;
using testing::pumpEventsUntil;

// Not derived from std::exception, so it shows that errors of other types come through as well.
struct WorkFailure {
    int code;
};

TEST(BlockingWork, StopMidwayLeavesTheWorkAndItsValueToTheCaller) {
    ASSERT_TRUE(isOnMainActor());
    ManualClock clock;
    std::stop_source stop;
    std::atomic<bool> started{false}, release{false};
    std::thread::id bodyThread;
    bool resumedOnMain = false, sawStop = false;

    // A lambda coroutine reaches its captures through the closure, so caller and stopper are named
    // variables that outlive their tasks.
    auto caller = [&](std::stop_token token) -> QCoro::Task<int> {
        int value = co_await runBlockingWork(WorkPriority::userInitiated, [&] {
            bodyThread = std::this_thread::get_id();
            started = true;
            while (!release) std::this_thread::yield();
            return 42;
        });
        resumedOnMain = isOnMainActor();
        // Read after the await: by now the stop has been requested, and the work still delivered
        // its value.
        sawStop = token.stop_requested();
        co_return value;
    };
    auto stopper = [&]() -> QCoro::Task<> {
        while (!started) co_await clock.sleep(10ms);
        // The body has started and cannot end yet, because release is set further down; the stop
        // thus falls in the middle of the work.
        stop.request_stop();
        // A stopped sleep ends at once; the work is still running.
        co_await clock.sleep(1h, stop.get_token());
        release = true;
    };
    auto call = caller(stop.get_token());
    auto stopping = stopper();
    EXPECT_EQ(QCoro::waitFor(std::move(call)), 42);
    QCoro::waitFor(std::move(stopping));
    EXPECT_NE(bodyThread, std::this_thread::get_id());
    EXPECT_TRUE(resumedOnMain);
    EXPECT_TRUE(sawStop);
    // Had the stop not cut the second sleep short, virtual time would have reached an hour.
    EXPECT_LT(clock.now(), 1h);
}

TEST(BlockingWork, ErrorsComeBackUnchangedAndVoidWorkIsAwaitedToItsEnd) {
    auto throwing = []() -> QCoro::Task<int> {
        try {
            auto failing = []() -> int { throw WorkFailure{7}; };
            co_await runBlockingWork(WorkPriority::utility, std::move(failing));
        } catch (const WorkFailure& failure) {
            co_return failure.code;
        }
        co_return 0;
    };
    EXPECT_EQ(QCoro::waitFor(throwing()), 7);

    std::atomic<bool> finished{false};
    auto waiting = [&]() -> QCoro::Task<bool> {
        co_await runBlockingWork(WorkPriority::userInitiated, [&] {
            std::this_thread::sleep_for(20ms);
            finished = true;
        });
        co_return finished.load();
    };
    EXPECT_TRUE(QCoro::waitFor(waiting()));

    // Move-only results and operations pass through.
    auto moving = []() -> QCoro::Task<int> {
        // Named, not a temporary of the co_await expression: g++ 12 destroys
        // such temporaries twice.
        auto operation = [held = std::make_unique<int>(5)] { return std::make_unique<int>(*held); };
        auto box = co_await runBlockingWork(WorkPriority::userInitiated, std::move(operation));
        co_return *box;
    };
    EXPECT_EQ(QCoro::waitFor(moving()), 5);
    // The next test relies on this limit of 16 threads.
    EXPECT_EQ(blockingWorkPool(WorkPriority::userInitiated).maxThreadCount(), 16);
    EXPECT_EQ(blockingWorkPool(WorkPriority::utility).maxThreadCount(), 4);
}

TEST(BlockingWork, APoolRunsAsManyWorksAtOnceAsItsThreadsAndThenQueues) {
    // Every work waits until all of a full pool's works run at once: this
    // ends only when the pool starts a thread for each.
    constexpr int kThreads = 16;
    std::atomic<int> running{0}, peak{0};
    auto work = [&] {
        // Raises peak to the highest number seen. A failed exchange reloads seen, so the loop ends
        // once another thread has stored an equal or higher value. The wait that follows looks at
        // peak and not at running, because peak does not fall: works that finish cannot strand the
        // others, and the four queued ones pass straight through.
        const int now = ++running;
        int seen = peak.load();
        while (seen < now && !peak.compare_exchange_weak(seen, now)) {
        }
        while (peak.load() < kThreads) std::this_thread::yield();
        --running;
        return std::this_thread::get_id();
    };
    std::vector<QCoro::Task<std::thread::id>> calls;
    for (int i = 0; i < kThreads + 4; ++i) calls.push_back(runBlockingWork(WorkPriority::userInitiated, work));
    std::set<std::thread::id> threads;
    for (auto& call : calls) threads.insert(QCoro::waitFor(std::move(call)));
    EXPECT_EQ(peak.load(), kThreads);
    // Twenty works give sixteen thread identifiers, so the last four ran on threads that had been
    // used before.
    EXPECT_EQ(threads.size(), static_cast<size_t>(kThreads));
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(SharedTaskTest, RunsOnceAndResumesItsAwaitersInOrder) {
    ManualClock clock;
    int runs = 0;
    std::vector<int> order;
    auto work = [&]() -> QCoro::Task<std::string> {
        ++runs;
        co_await clock.sleep(1s);
        co_return "value";
    };
    SharedTask<std::string> shared(work());
    auto waiter = [&](int n) -> QCoro::Task<std::string> {
        std::string value = co_await shared;
        order.push_back(n);
        co_return value;
    };
    // Each waiter runs up to its co_await here, so they queue up as 1, 2, 3. Waiting for the third
    // one first shows that the order of resumption comes from that queue and not from the calls
    // below.
    auto first = waiter(1), second = waiter(2), third = waiter(3);
    EXPECT_EQ(QCoro::waitFor(std::move(third)), "value");
    EXPECT_EQ(QCoro::waitFor(std::move(first)), "value");
    EXPECT_EQ(QCoro::waitFor(std::move(second)), "value");
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(shared.isFinished());
    EXPECT_EQ(QCoro::waitFor(waiter(4)), "value");  // late: the kept value
    EXPECT_EQ(runs, 1);
}

TEST(SharedTaskTest, OneErrorReachesEveryAwaiter) {
    ManualClock clock;
    int runs = 0;
    auto work = [&]() -> QCoro::Task<> {
        ++runs;
        co_await clock.sleep(1s);
        throw std::runtime_error("close failed");
    };
    SharedTask<void> shared(work());
    std::vector<int> order;
    std::vector<const void*> errors;
    auto waiter = [&](int n) -> QCoro::Task<> {
        try {
            co_await shared;
        } catch (const std::runtime_error& error) {
            order.push_back(n);
            // The addresses are compared but not dereferenced; equal ones mean that the awaiters
            // caught one exception object and not copies.
            errors.push_back(&error);
        }
    };
    auto first = waiter(1), second = waiter(2), third = waiter(3);
    QCoro::waitFor(std::move(first));
    QCoro::waitFor(std::move(second));
    QCoro::waitFor(std::move(third));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0], errors[1]);
    EXPECT_EQ(errors[1], errors[2]);
    EXPECT_EQ(runs, 1);
}

TEST(ManualClockTest, ConcurrentSleepsEndTogetherInVirtualTime) {
    ManualClock clock;
    std::vector<Clock::Duration> endedAt;
    auto sleeper = [&]() -> QCoro::Task<> {
        co_await clock.sleep(200ms);
        endedAt.push_back(clock.now());
    };
    std::vector<QCoro::Task<>> sleepers;
    for (int i = 0; i < 150; ++i) sleepers.push_back(sleeper());
    // Nothing has pumped events yet, so the whole batch is still asleep.
    EXPECT_EQ(clock.pendingSleeps(), 150u);
    ASSERT_TRUE(pumpEventsUntil([&] { return endedAt.size() == 150; }));
    // Sleeps that followed one another would have ended at up to 150 times 200ms, or 30s.
    for (auto at : endedAt) EXPECT_EQ(at, 200ms);
    EXPECT_EQ(clock.now(), 200ms);
    EXPECT_EQ(clock.sleeps(), std::vector<Clock::Duration>(150, 200ms));
}

TEST(ManualClockTest, TimersTickOnTheWayAndStopsEndSleepsEarly) {
    ManualClock clock;
    std::vector<Clock::Duration> ticks;
    auto timer = clock.repeating(1s, [&] { ticks.push_back(clock.now()); });
    auto sequence = [&]() -> QCoro::Task<Clock::Duration> {
        co_await clock.sleep(3500ms);
        co_await clock.sleep(500ms);
        co_return clock.now();
    };
    EXPECT_EQ(QCoro::waitFor(sequence()), 4s);
    // The first sleep passes the ticks at 1s, 2s and 3s. The tick due at 4s falls on the very end
    // of the second sleep and is counted too.
    EXPECT_EQ(ticks, (std::vector<Clock::Duration>{1s, 2s, 3s, 4s}));
    // Dropping the handle ends the timer: ten more seconds bring no tick, and the clock goes from
    // 4s to 14s.
    timer.reset();
    clock.advance(10s);
    EXPECT_EQ(ticks.size(), 4u);
    EXPECT_EQ(clock.now(), 14s);

    std::stop_source stop;
    bool ended = false;
    auto stopped = [&]() -> QCoro::Task<> {
        co_await clock.sleep(1h, stop.get_token());
        ended = true;
    };
    auto task = stopped();
    // The stop comes from another thread, and ended is read after pumping events here. Time stays
    // at 14s, so the sleep ended through the stop and not by running out.
    std::thread([&] { stop.request_stop(); }).join();
    ASSERT_TRUE(pumpEventsUntil([&] { return ended; }));
    EXPECT_EQ(clock.now(), 14s);
    EXPECT_EQ(clock.pendingSleeps(), 0u);
}

TEST(LiveClockTest, StopEndsALongSleepAndTimersRepeat) {
    LiveClock clock;
    std::stop_source stop;
    bool ended = false;
    auto sleeper = [&]() -> QCoro::Task<> {
        co_await clock.sleep(24h, stop.get_token());
        ended = true;
    };
    auto task = sleeper();
    // The call has already reached the sleep of 24 real hours and is suspended there.
    EXPECT_FALSE(ended);
    std::thread([&] { stop.request_stop(); }).join();
    ASSERT_TRUE(pumpEventsUntil([&] { return ended; }));

    int ticks = 0;
    auto timer = clock.repeating(1ms, [&] { ++ticks; });
    ASSERT_TRUE(pumpEventsUntil([&] { return ticks >= 3; }));
    timer.reset();
    QCoro::waitFor(clock.sleep(1ms));
}

TEST(OwnedTask, EndsWhenItsOwnerIsGone) {
    ManualClock clock;
    auto* owner = new QObject();
    owner->setObjectName("owner");
    int rounds = 0;
    // The loop has no way out of its own, so the task can end only through the loss of its owner.
    startOwnedTask(owner, [&](TaskOwner<QObject> held) -> QCoro::Task<> {
        for (;;) {
            co_await clock.sleep(1s);
            if (held->objectName() == "owner") ++rounds;
        }
    });
    ASSERT_TRUE(pumpEventsUntil([&] { return rounds >= 2; }));
    delete owner;
    int roundsWithOwner = rounds;
    // With the owner gone, the loop must neither count a round nor go back to sleep, which would
    // leave a sleep pending.
    ASSERT_TRUE(pumpEventsUntil([&] { return clock.pendingSleeps() == 0; }));
    EXPECT_EQ(rounds, roundsWithOwner);
}

}  // namespace
}  // namespace tessarine
