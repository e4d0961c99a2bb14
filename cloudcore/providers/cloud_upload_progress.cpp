#include "cloudcore/providers/cloud_upload_progress.h"

#include <algorithm>
#include <limits>

namespace tessarine {
namespace {

constexpr uint64_t kLargestCount = uint64_t(std::numeric_limits<int64_t>::max());

int64_t capped(uint64_t count) { return int64_t(std::min(count, kLargestCount)); }

}  // namespace

// Reports go out under the lock, so that two threads' reports reach the
// caller in the order of the counts.
void CloudUploadCounts::setTotal(uint64_t total) {
    const std::lock_guard guard(lock_);
    total_ = capped(total);
    report();
}

void CloudUploadCounts::raise(uint64_t completed) {
    const std::lock_guard guard(lock_);
    if (capped(completed) <= completed_) return;
    completed_ = capped(completed);
    report();
}

void CloudUploadCounts::complete() {
    const std::lock_guard guard(lock_);
    completed_ = total_;
    report();
}

void CloudUploadCounts::report() const {
    if (progress_) progress_(completed_, total_);
}

void reportUploadProgress(int64_t sent, int64_t expected, CloudUploadCounts& counts, uint64_t fileSize) {
    if (fileSize == 0 || sent < 1) return;
    if (expected < 1) expected = capped(fileSize);
    const double share = double(std::min(expected, sent)) / double(expected);
    // At most 2^63 before the conversion, which is exact there.
    const auto scaled = static_cast<uint64_t>(std::min(double(fileSize) * share, double(kLargestCount)));
    counts.raise(std::min({scaled, fileSize - 1, kLargestCount}));
}

void reportChunkUploadProgress(int64_t sent, int64_t expected, CloudUploadCounts& counts, uint64_t start, uint64_t span,
                               uint64_t fileSize) {
    if (fileSize == 0 || span == 0 || sent < 1) return;
    if (expected < 1) expected = capped(span);
    const double share = double(std::min(expected, sent)) / double(expected);
    const auto within = static_cast<uint64_t>(double(span) * share);
    counts.raise(std::min({start + std::min(within, span), fileSize - 1, kLargestCount}));
}

}  // namespace tessarine
