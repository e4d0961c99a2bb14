#pragma once

#include <time.h>

#include <cstdint>

#include "engine/crypto/kdf/kdf_stop.h"

namespace fuzz_seeds {

// Lets the key derivations of one input run for a bounded amount of work and
// then cancels them, as a host cancels an open: iteration counts come from the
// input, and large ones are run up to the cancellation instead of skipped.
// The work is bounded by this thread's processor time as well as by the
// number of polls: a poll comes every few rounds, and a few rounds of a slow
// hash (Whirlpool under the sanitizers) take tens of milliseconds here, so a
// count of polls alone let one input hash for a second.
class DerivationBudget {
public:
    DerivationBudget() : start_(threadNanoseconds()), scope_(&DerivationBudget::spent, this) {}
    DerivationBudget(const DerivationBudget&) = delete;
    DerivationBudget& operator=(const DerivationBudget&) = delete;

    // True once the derivations were cancelled or used up their time: a search
    // of many trials ends at its next trial instead of running the rest, each
    // cancelled at once.
    bool spent() const { return polls_ > kPolls || threadNanoseconds() - start_ > kNanoseconds; }

private:
    // Asked about once a millisecond of derivation work.
    static bool spent(void* self) {
        auto* budget = static_cast<DerivationBudget*>(self);
        ++budget->polls_;
        return budget->spent();
    }
    static uint64_t threadNanoseconds() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
    }
    static constexpr int kPolls = 25;
    static constexpr uint64_t kNanoseconds = 100'000'000;
    uint64_t start_;
    int polls_ = 0;
    KdfStopScope scope_;
};

}  // namespace fuzz_seeds
