#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "engine/interface/c/tvm_tvc.h"

namespace tessarine {

class TVCSectorOpenCancellation;

// A container header restore prepared from a backup file, later committed or
// discarded. A plan released while prepared is discarded in the background.
class TVCHeaderRestorePlan {
public:
    // Fails with EDEADLK on the main thread, CancellationError or TVCSectorFailure.
    TVCHeaderRestorePlan(int fileDescriptor, int backupDescriptor, std::optional<std::span<const uint8_t>> password,
                         const std::vector<int32_t>& keyFileDescriptors, const TVCSectorOpenCancellation* cancellation);
    ~TVCHeaderRestorePlan();
    TVCHeaderRestorePlan(const TVCHeaderRestorePlan&) = delete;
    TVCHeaderRestorePlan& operator=(const TVCHeaderRestorePlan&) = delete;

    void commitAfterValidatedPreview();
    void discard();
    bool isPrepared() const;

private:
    void run(TVMTVCResult (*step)(TVMTVCHeaderRestore**));

    mutable std::mutex lock_;
    TVMTVCHeaderRestore* handle_ = nullptr;
};

}  // namespace tessarine
