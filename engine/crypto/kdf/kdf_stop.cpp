/*
 * Keeps one stop check per thread and limits how often it is called. A scope saves the thread's
 * state in itself and puts it back when destroyed, so nested scopes must end in reverse order. In
 * between, kdf_should_stop answers from the clock or a remembered yes where it can.
 */
#include "engine/crypto/kdf/kdf_stop.h"

#include <time.h>

namespace {

constexpr uint64_t kAskIntervalNanoseconds = 1000000;

struct StopState {
    bool (*check)(void*) = nullptr;
    void* context = nullptr;
    uint64_t asked = 0;  // monotonic time of the last question
    bool stopped = false;
};

thread_local StopState state;

uint64_t nowNanoseconds() noexcept {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

}  // namespace

KdfStopScope::KdfStopScope(bool (*check)(void*), void* context) noexcept
    : previousCheck_(state.check),
      previousContext_(state.context),
      previousAsked_(state.asked),
      previousStopped_(state.stopped) {
    state = StopState{check, context, 0, false};
}

KdfStopScope::~KdfStopScope() { state = StopState{previousCheck_, previousContext_, previousAsked_, previousStopped_}; }

bool kdf_should_stop() noexcept {
    if (!state.check) return false;
    if (state.stopped) return true;
    const uint64_t now = nowNanoseconds();
    // Zero means not asked yet, so a new scope's first poll calls the check at once.
    if (state.asked != 0 && now - state.asked < kAskIntervalNanoseconds) return false;
    state.asked = now;
    state.stopped = state.check(state.context);
    return state.stopped;
}
