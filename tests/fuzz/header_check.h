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

// Ends the slot search by work, not by a count of trials: every trial runs
// (slot 0's per-slot trials, then the derived ones and the later slots) until
// the key derivations have spent their budget, and the search stops at the
// next trial it reports.
class SearchProgress : public cProgressActor {
public:
    explicit SearchProgress(const DerivationBudget& budget) : budget_(budget) {}
    bool step(bool) override { return true; }
    bool beginStage(const char*, uint64_t, uint64_t, uint64_t, uint64_t) override { return true; }
    bool endStage(const char*, uint64_t, uint64_t, uint64_t, uint64_t) override { return true; }
    int32_t notify(const char*, int32_t, int32_t) override { return budget_.spent() ? 1 : 0; }

private:
    const DerivationBudget& budget_;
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
    SearchProgress budget(derivations);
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
