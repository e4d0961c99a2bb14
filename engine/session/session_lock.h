#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "engine/interface/c/engine_lock.h"

namespace tessarine {

// A storage session's lock: one engine call at a time. A call that is not a
// file read goes before the reads waiting with it, and a long read lets such
// a call in between its pieces (callWaiting), so that a listing during a big
// read waits for one piece at most, not for the reads the kernel's
// read-ahead queued before it. A waiting read lets at most
// kCallsBeforeARead calls pass, so that steady listings never starve reads.
// BasicLockable as a call.
class SessionLock {
public:
    void lock() { take(false); }
    void lockForRead() { take(true); }
    void unlock();

    // For the read holding the lock: whether a call waits for it.
    bool callWaiting() const { return waitingCalls_.load(std::memory_order_relaxed) > 0; }

private:
    void take(bool read);
    // Whether a call (or a read) may take the lock now (state_ held).
    bool callMayTake() const;
    bool readMayTake() const;

    std::mutex state_;
    // A release wakes one waiter, a call's if one waits.
    std::condition_variable callTurn_;
    std::condition_variable readTurn_;
    static constexpr int32_t kCallsBeforeARead = 8;

    bool held_ = false;
    int32_t waitingReads_ = 0;
    // Calls that took the lock while a read waited, since a read last took it.
    int32_t callsPassedReads_ = 0;
    // Changed under state_; read without it by the holder.
    std::atomic<int32_t> waitingCalls_{0};
};

// Holds a session's lock for a read over one scope.
class SessionReadLock {
public:
    explicit SessionReadLock(SessionLock& lock) : lock_(lock) { lock_.lockForRead(); }
    ~SessionReadLock() { lock_.unlock(); }
    SessionReadLock(const SessionReadLock&) = delete;
    SessionReadLock& operator=(const SessionReadLock&) = delete;

private:
    SessionLock& lock_;
};

// What the sessions' locks saw since the process started, calls and reads
// apart: takes, takes that found the lock busy, and the time those waited.
struct SessionLockStatistics {
    bridge::EngineLockStatistics calls;
    bridge::EngineLockStatistics reads;
};
SessionLockStatistics sessionLockStatistics() noexcept;

}  // namespace tessarine
