#pragma once

// The counts of one upload, reported to the caller's CloudProgress as
// (completed, total): the total is set before any request, the completed
// count only rises, and reaches the total only when the item is returned.
// Transport reports arrive on any thread.

#include <cstdint>
#include <mutex>

#include "cloudcore/cloud_http_types.h"

namespace tessarine {

class CloudUploadCounts {
public:
    explicit CloudUploadCounts(CloudProgress progress) : progress_(std::move(progress)) {}
    CloudUploadCounts(const CloudUploadCounts&) = delete;
    CloudUploadCounts& operator=(const CloudUploadCounts&) = delete;

    // Sizes above the largest signed 64-bit count are capped to it.
    void setTotal(uint64_t total);
    // Reports the count only when it is above the current one.
    void raise(uint64_t completed);
    // The total as completed: the answer has come.
    void complete();

private:
    void report() const;

    const CloudProgress progress_;
    std::mutex lock_;
    int64_t total_ = 0;
    int64_t completed_ = 0;
};

// Maps a transport report of `sent` of `expected` body bytes (expected below 1:
// the file's size) onto the file, at most one byte short of its size, and
// raises the counts to it; nothing for an empty file or nothing sent.
void reportUploadProgress(int64_t sent, int64_t expected, CloudUploadCounts& counts, uint64_t fileSize);
// The same for a request carrying the `span` bytes of the file from `start`
// on (expected below 1: the span).
void reportChunkUploadProgress(int64_t sent, int64_t expected, CloudUploadCounts& counts, uint64_t start, uint64_t span,
                               uint64_t fileSize);

}  // namespace tessarine
