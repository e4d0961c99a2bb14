#pragma once

#include "app/ui/storagekeys/key_block_restore_engine.h"

namespace tessarine {

// The key-block restore through the built engine's header restore plan.
class LiveKeyBlockRestoreEngine final : public KeyBlockRestoreEngine {
public:
    std::shared_ptr<const KeyBlockRestorePlan> prepare(int fd, int backup, std::span<const uint8_t> password,
                                                       std::span<const int32_t> keyFiles,
                                                       const TVCSectorOpenCancellation* cancellation) const override;
};

}  // namespace tessarine
