#include "engine/interface/c/engine_lock.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "engine/archive/archive_services.h"
#include "engine/contracts/archive_services.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/interface/c/tvm_tvc.h"

namespace {
// Non-recursive; the error-checking kind turns a thread's second lock into a
// refusal instead of a deadlock.
pthread_mutex_t engineMutex = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;

// Counted on every take; the clock is read only when the lock is busy.
std::atomic<uint64_t> acquisitions{0};
std::atomic<uint64_t> contended{0};
std::atomic<uint64_t> waitNanoseconds{0};
std::atomic<uint64_t> longestWaitNanoseconds{0};

uint64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}
}  // namespace

tessarine::bridge::EngineLockStatistics tessarine::bridge::engineLockStatistics() noexcept {
    return {acquisitions.load(std::memory_order_relaxed), contended.load(std::memory_order_relaxed),
            waitNanoseconds.load(std::memory_order_relaxed), longestWaitNanoseconds.load(std::memory_order_relaxed)};
}

void tessarine::bridge::installArchiveServices() noexcept {
    static std::once_flag installed;
    std::call_once(installed, [] { storage_setArchiveServices(tvaArchiveServices()); });
}

int32_t tvm_tvc_sdk_control_lock(void) {
    tessarine::bridge::installArchiveServices();
    int busy = pthread_mutex_trylock(&engineMutex);
    if (busy == 0) {
        acquisitions.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    if (busy != EBUSY) return 5;
    // Busy (or held by this thread, which the lock itself refuses).
    contended.fetch_add(1, std::memory_order_relaxed);
    uint64_t start = monotonicNanoseconds();
    if (pthread_mutex_lock(&engineMutex) != 0) return 5;
    uint64_t waited = monotonicNanoseconds() - start;
    acquisitions.fetch_add(1, std::memory_order_relaxed);
    waitNanoseconds.fetch_add(waited, std::memory_order_relaxed);
    uint64_t longest = longestWaitNanoseconds.load(std::memory_order_relaxed);
    while (waited > longest &&
           !longestWaitNanoseconds.compare_exchange_weak(longest, waited, std::memory_order_relaxed)) {
    }
    return 0;
}

void tvm_tvc_sdk_control_unlock(void) { pthread_mutex_unlock(&engineMutex); }

void tvm_tvc_secure_zero(void* buffer, size_t length) { secure_wipe(buffer, length); }
