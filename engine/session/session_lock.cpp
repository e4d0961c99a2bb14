/*
 * Grants the lock to one holder at a time, calls first, until enough calls have passed a waiting
 * read. A take tests its turn under the state mutex and, if refused, sleeps on the condition
 * variable of its kind; a release wakes one waiter picked by the same tests. The counters are
 * shared by all locks in the process.
 */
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
        // A failed exchange reloads longest, so the loop ends once the stored maximum is at least
        // this wait.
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

bool SessionLock::callMayTake() const {
    // While a read waits, calls pass at counts 0 to 7; at 8 they are held back until a read takes
    // the lock and resets the count.
    return !held_ && (waitingReads_ == 0 || callsPassedReads_ < kCallsBeforeARead);
}

bool SessionLock::readMayTake() const {
    // Mirrors callMayTake: on a free lock with both kinds waiting, exactly one of the two tests
    // holds, so neither kind can block the other for good.
    return !held_ && (waitingCalls_.load(std::memory_order_relaxed) == 0 || callsPassedReads_ >= kCallsBeforeARead);
}

void SessionLock::take(bool read) {
    Counters& counters = read ? readCounters : callCounters;
    counters.acquisitions.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock guard(state_);
    auto free = [&] { return read ? readMayTake() : callMayTake(); };
    if (!free()) {
        const auto start = std::chrono::steady_clock::now();
        if (read) {
            // Counted before the wait gives up the mutex, so that other takes and the release see
            // this waiter.
            ++waitingReads_;
            readTurn_.wait(guard, free);
            --waitingReads_;
        } else {
            waitingCalls_.fetch_add(1, std::memory_order_relaxed);
            callTurn_.wait(guard, free);
            waitingCalls_.fetch_sub(1, std::memory_order_relaxed);
        }
        counters.noteWait(uint64_t(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()));
    }
    // Still under the mutex that the turn was tested with, so no other thread can take the lock in
    // between.
    held_ = true;
    if (read)
        callsPassedReads_ = 0;
    else if (waitingReads_ > 0)
        ++callsPassedReads_;
}

void SessionLock::unlock() {
    std::unique_lock guard(state_);
    held_ = false;
    // The one waiter whose turn it is; one that finds the lock taken again
    // waits for the next release, which wakes one in its turn.
    const bool callWaits = waitingCalls_.load(std::memory_order_relaxed) > 0;
    const bool callsTurn = callWaits && callMayTake();
    const bool readsTurn = !callsTurn && waitingReads_ > 0 && readMayTake();
    // Released first, so the woken thread does not run straight into a held mutex.
    guard.unlock();
    if (callsTurn)
        callTurn_.notify_one();
    else if (readsTurn)
        readTurn_.notify_one();
    else if (callWaits)
        callTurn_.notify_one();
}

SessionLockStatistics sessionLockStatistics() noexcept { return {callCounters.read(), readCounters.read()}; }

}  // namespace tessarine
