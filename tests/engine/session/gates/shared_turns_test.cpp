// Requests of many threads served in batches, one batch to a turn of a lock.
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/session/session_lock.h"
#include "engine/session/shared_turns.h"

namespace tessarine {
namespace {

// Serves its square and notes whether another request was being served at
// the same time.
struct Square final : SharedTurns::Request {
    explicit Square(int value, std::atomic<int>& inTurn, std::atomic<int>& overlaps, std::atomic<int>& served)
        : value(value), inTurn(inTurn), overlaps(overlaps), served(served) {}
    void serve() noexcept override {
        if (inTurn.fetch_add(1) != 0) overlaps.fetch_add(1);
        result = value * value;
        ++times;
        served.fetch_add(1);
        inTurn.fetch_sub(1);
    }
    const int value;
    std::atomic<int>& inTurn;
    std::atomic<int>& overlaps;
    std::atomic<int>& served;
    int result = -1;
    int times = 0;
};

// Every request is served once, with its own answer, never beside another,
// and no batch is larger than a batch may be.
TEST(SharedTurns, EachRequestIsServedOnceWithItsOwnAnswer) {
    SharedTurns turns;
    SessionLock lock;
    std::atomic<int> inTurn{0}, overlaps{0}, served{0}, largestBatch{0}, wrong{0};
    constexpr int kThreads = 8, kRequests = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                Square request(t * kRequests + i, inTurn, overlaps, served);
                turns.run(request, [&](auto&& batch) {
                    SessionReadLock hold(lock);
                    const int before = served.load();
                    batch();
                    const int size = served.load() - before;
                    for (int seen = largestBatch.load();
                         size > seen && !largestBatch.compare_exchange_weak(seen, size);) {
                    }
                });
                if (request.times != 1 || request.result != request.value * request.value) wrong.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(served.load(), kThreads * kRequests);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_LE(largestBatch.load(), int(SharedTurns::kBatch));
}

// A turn that fails before it serves throws to its thread alone: the
// requests queued behind it are served by the next thread.
TEST(SharedTurns, AFailedTurnLeavesTheQueueToTheOthers) {
    SharedTurns turns;
    std::mutex lock;
    std::atomic<int> inTurn{0}, overlaps{0}, served{0}, failures{0}, wrong{0};
    std::atomic<int> turnsTaken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                Square request(t * 1000 + i, inTurn, overlaps, served);
                try {
                    turns.run(request, [&](auto&& batch) {
                        std::lock_guard hold(lock);
                        if (turnsTaken.fetch_add(1) % 7 == 3) throw std::runtime_error("no turn");
                        batch();
                    });
                    if (request.times != 1 || request.result != request.value * request.value) wrong.fetch_add(1);
                } catch (const std::runtime_error&) {
                    failures.fetch_add(1);
                    if (request.times != 0) wrong.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_GT(failures.load(), 0);
    EXPECT_EQ(served.load() + failures.load(), 8 * 200);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(overlaps.load(), 0);
}

// A call that waits for the lock goes in after the batch being served, however
// many requests keep coming.
TEST(SharedTurns, AWaitingCallWaitsForOneBatchAtMost) {
    SharedTurns turns;
    SessionLock lock;
    std::atomic<int> inTurn{0}, overlaps{0}, served{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; !stop; ++i) {
                Square request(i, inTurn, overlaps, served);
                turns.run(request, [&](auto&& batch) {
                    SessionReadLock hold(lock);
                    batch();
                });
            }
        });
    }
    while (served.load() < 1000) std::this_thread::yield();
    for (int call = 0; call < 20; ++call) {
        const int before = served.load();
        lock.lock();
        const int passed = served.load() - before;
        lock.unlock();
        EXPECT_LE(passed, int(2 * SharedTurns::kBatch)) << "call " << call;
    }
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace tessarine
