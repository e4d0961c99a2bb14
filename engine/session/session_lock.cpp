#include "engine/session/session_lock.h"

#include <chrono>

namespace tessarine {

namespace {

// Counted on every take; the clock is read only when the lock is busy.
struct Counters {
    std::atomic<uint64_t> acquisitions{0};
    std::atomic<uint64_t> contended{0};
    std::atomic<uint64_t> waitNanoseconds{0};
    std::atomic<uint64_t> longestWaitNanoseconds{0};

    void noteWait(uint64_t waited) {
        contended.fetch_add(1, std::memory_order_relaxed);
        waitNanoseconds.fetch_add(waited, std::memory_order_relaxed);
        uint64_t longest = longestWaitNanoseconds.load(std::memory_order_relaxed);
        while (waited > longest &&
               !longestWaitNanoseconds.compare_exchange_weak(longest, waited, std::memory_order_relaxed)) {
        }
    }
    bridge::EngineLockStatistics read() const {
        return {acquisitions.load(std::memory_order_relaxed), contended.load(std::memory_order_relaxed),
                waitNanoseconds.load(std::memory_order_relaxed),
                longestWaitNanoseconds.load(std::memory_order_relaxed)};
    }
};

Counters callCounters;
Counters readCounters;

}  // namespace

void SessionLock::take(bool read) {
    Counters& counters = read ? readCounters : callCounters;
    counters.acquisitions.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock guard(state_);
    auto free = [&] { return !held_ && (!read || waitingCalls_.load(std::memory_order_relaxed) == 0); };
    if (!free()) {
        const auto start = std::chrono::steady_clock::now();
        if (!read) waitingCalls_.fetch_add(1, std::memory_order_relaxed);
        released_.wait(guard, free);
        if (!read) waitingCalls_.fetch_sub(1, std::memory_order_relaxed);
        counters.noteWait(uint64_t(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()));
    }
    held_ = true;
}

void SessionLock::unlock() {
    {
        std::lock_guard guard(state_);
        held_ = false;
    }
    // Calls and reads wait on one condition: each checks its own turn.
    released_.notify_all();
}

SessionLockStatistics sessionLockStatistics() noexcept { return {callCounters.read(), readCounters.read()}; }

}  // namespace tessarine
