/*
 * Settles under one lock whether a cancel or the start of publication comes first: the one
 * recorded first shuts out the other. Progress reports and the two static callbacks read the same
 * flag to tell the engine whether to stop.
 */
#include "engine/session/storage_creation_control.h"

#include <algorithm>

#include "base/errors/cancellation_error.h"

namespace tessarine {

void StorageCreationControl::cancel() {
    std::lock_guard guard(lock_);
    if (!publicationStarted_) cancelled_ = true;
}

bool StorageCreationControl::isCancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
}

void StorageCreationControl::beginPublication() {
    std::lock_guard guard(lock_);
    if (cancelled_ || publicationStarted_) throw CancellationError();
    publicationStarted_ = true;
}

bool StorageCreationControl::report(int32_t completed, int32_t total) {
    std::unique_lock guard(lock_);
    const bool wasCancelled = cancelled_;
    if (total <= 0 || wasCancelled) return wasCancelled;
    const double fraction = std::clamp(double(completed) / double(total), 0.0, 1.0);
    // The last value starts at -1, so 0 of 10 is reported as 0.0; a repeat or a step back is not.
    if (fraction > lastReportedProgress_) {
        lastReportedProgress_ = fraction;
        // Unlocked, the handler may call cancel without deadlock; the flag is read again below to
        // catch that.
        guard.unlock();
        progressHandler_(fraction);
        guard.lock();
    }
    return cancelled_;
}

int32_t StorageCreationControl::progressCallback(void* context, const char*, int32_t completed, int32_t total) {
    if (!context) return 0;
    return static_cast<StorageCreationControl*>(context)->report(completed, total) ? 1 : 0;
}

int32_t StorageCreationControl::cancellationCallback(void* context) {
    if (!context) return 0;
    return static_cast<StorageCreationControl*>(context)->isCancelled() ? 1 : 0;
}

}  // namespace tessarine
