/*
 * Adapts the engine's header restore plan to the plan interface that the restore operations work
 * with; preparing constructs the plan, and the caller receives it as a shared pointer to const.
 */
#include "app/ui/storagekeys/live_key_block_restore_engine.h"

#include <vector>

#include "engine/session/tvc_header_restore_plan.h"

namespace tessarine {
namespace {

// The engine's plan; it discards a restore still prepared by itself when the
// last holder lets it go.
class EngineRestorePlan final : public KeyBlockRestorePlan {
public:
    EngineRestorePlan(int fd, int backup, std::span<const uint8_t> password, std::span<const int32_t> keyFiles,
                      const TVCSectorOpenCancellation* cancellation)
        : plan_(std::make_unique<TVCHeaderRestorePlan>(
              fd, backup, password, std::vector<int32_t>(keyFiles.begin(), keyFiles.end()), cancellation)) {}

    // Const protects only the pointer here, not the plan it points to. That lets holders of a
    // shared pointer to const still commit or discard, and both calls act on the same plan.
    void commit() const override { plan_->commitAfterValidatedPreview(); }
    void discard() const override { plan_->discard(); }

private:
    std::unique_ptr<TVCHeaderRestorePlan> plan_;
};

}  // namespace

std::shared_ptr<const KeyBlockRestorePlan> LiveKeyBlockRestoreEngine::prepare(
    int fd, int backup, std::span<const uint8_t> password, std::span<const int32_t> keyFiles,
    const TVCSectorOpenCancellation* cancellation) const {
    return std::make_shared<EngineRestorePlan>(fd, backup, password, keyFiles, cancellation);
}

}  // namespace tessarine
