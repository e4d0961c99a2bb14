#pragma once

#include <cstring>

#include "engine/container/extents/extent_list.h"
#include "engine/container/getters/pwd_get.h"
#include "engine/container/header/itv_header.h"
#include "engine/contracts/progress_actor.h"
#include "engine/crypto/base/secure_bytes.h"
#include "tests/fuzz/derivation_budget.h"
#include "tests/fuzz/seed_inputs.h"

namespace fuzz_seeds {

// Cancels the slot search after a few trials: an encrypted header (no plain
// signature) is searched over every hash, iteration count, slot and cipher,
// seconds of key derivation per input that the first trials already show.
class TrialBudget : public cProgressActor {
public:
    bool step(bool) override { return true; }
    bool beginStage(const char*, uint64_t, uint64_t, uint64_t, uint64_t) override { return true; }
    bool endStage(const char*, uint64_t, uint64_t, uint64_t, uint64_t) override { return true; }
    int32_t notify(const char*, int32_t, int32_t) override { return ++calls_ > kTrials; }

private:
    static constexpr int kTrials = 8;
    int calls_ = 0;
};

// The key-slot search with the seeds' password, then the key it opens. A
// header may ask for up to 2^31 derivation rounds: the derivations are
// cancelled after a bounded amount of work, as the host's cancel ends them.
inline void tryPassword(ITVHeader* header) {
    if (!header) return;
    DerivationBudget derivations;
    TVVolumeInfo described{};
    header->getVolumeInfo(&described);
    extent_list_free(described.extents);
    header->isHeaderDamaged();
    TVPasswordRecord record{};
    std::strncpy(record.text, kPassword, sizeof record.text - 1);
    record.textLength = std::strlen(record.text);
    TVVolumeInfo info{};
    cSecureBytes block;
    TrialBudget budget;
    if (header->verifyPassword(&record, &info, &budget, &block) == 0) {
        TVVolumeInfo keyed{};
        CipherBase* cipher = nullptr;
        CipherKeyContext* key = nullptr;
        if (header->decodeKeyFromDataBlock(block.data(), block.length(), &keyed, &key, &cipher) == 0 && cipher) {
            cipher->releaseKey(key);
            delete cipher;
        }
        extent_list_free(keyed.extents);
    }
    extent_list_free(info.extents);
}

}  // namespace fuzz_seeds
