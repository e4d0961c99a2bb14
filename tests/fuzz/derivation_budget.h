#pragma once

#include "engine/crypto/kdf/kdf_stop.h"

namespace fuzz_seeds {

// Lets the key derivations of one input run for a bounded amount of work and
// then cancels them, as a host cancels an open: iteration counts come from the
// input, and large ones are run up to the cancellation instead of skipped.
class DerivationBudget {
public:
    DerivationBudget() : scope_(&DerivationBudget::spent, this) {}
    DerivationBudget(const DerivationBudget&) = delete;
    DerivationBudget& operator=(const DerivationBudget&) = delete;

    // True once the derivations were cancelled: a search of many trials ends
    // at its next trial instead of running the rest, each cancelled at once.
    bool spent() const { return polls_ > kPolls; }

private:
    // Asked about once a millisecond of derivation work.
    static bool spent(void* self) { return ++static_cast<DerivationBudget*>(self)->polls_ > kPolls; }
    static constexpr int kPolls = 25;
    int polls_ = 0;
    KdfStopScope scope_;
};

}  // namespace fuzz_seeds
