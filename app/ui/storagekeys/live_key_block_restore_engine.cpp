#include "app/ui/storagekeys/live_key_block_restore_engine.h"

#include <memory>
#include <vector>

#include "engine/session/tvc_header_restore_plan.h"

namespace tessarine {

KeyBlockRestorePlan LiveKeyBlockRestoreEngine::prepare(int fd, int backup, std::span<const uint8_t> password,
                                                       std::span<const int32_t> keyFiles,
                                                       const TVCSectorOpenCancellation* cancellation) const {
    // Both steps hold the plan; the last copy to go releases it, and the
    // plan discards a restore still prepared by itself.
    auto plan = std::make_shared<TVCHeaderRestorePlan>(
        fd, backup, password, std::vector<int32_t>(keyFiles.begin(), keyFiles.end()), cancellation);
    KeyBlockRestorePlan steps;
    steps.commit = [plan] { plan->commitAfterValidatedPreview(); };
    steps.discard = [plan] { plan->discard(); };
    return steps;
}

}  // namespace tessarine
