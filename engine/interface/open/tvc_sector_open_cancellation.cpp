/*
 * Lets one thread stop a long engine call running on another. cancel() sets a flag under the lock,
 * and the engine polls controlShouldCancel, which turns isCancelled() into a C result.
 */
#include "engine/interface/open/tvc_sector_open_cancellation.h"

namespace tessarine {

TVCSectorOpenCancellation::TVCSectorOpenCancellation(Uuid diagnosticID, bool requireUnmarkedReadOnly,
                                                     std::optional<std::string> ownedBusyMark)
    : diagnosticID_(diagnosticID),
      requireUnmarkedReadOnly_(requireUnmarkedReadOnly),
      ownedBusyMark_(std::move(ownedBusyMark)) {}

TVCSectorOpenCancellation::TVCSectorOpenCancellation(Uuid diagnosticID, std::function<bool()> shouldCancel)
    : additionalRequest_(std::move(shouldCancel)), diagnosticID_(diagnosticID) {}

void TVCSectorOpenCancellation::cancel() {
    std::lock_guard guard(lock_);
    requested_ = true;
}

bool TVCSectorOpenCancellation::isCancelled() const {
    {
        std::lock_guard guard(lock_);
        if (requested_) return true;
    }
    // The lock is already released here, so a source that calls cancel() on this token does not
    // deadlock on the non-recursive mutex.
    return additionalRequest_ ? additionalRequest_() : false;
}

int32_t TVCSectorOpenCancellation::controlShouldCancel(void* context) {
    if (!context) return 0;
    // An exception must not unwind into the C code that calls this.
    try {
        return static_cast<const TVCSectorOpenCancellation*>(context)->isCancelled() ? 1 : 0;
    } catch (...) {
        return 1;  // a source that cannot answer stops the operation
    }
}

}  // namespace tessarine
