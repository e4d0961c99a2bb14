#pragma once

// Sends a file in pieces of `chunkSize` bytes, one piece in memory at a time:
// every piece but the last must be answered one of `answers.beforeLast`, the
// last one of `answers.last`, else cloudAccessError of the status. Each
// accepted piece raises the counts to its end. The file must hold totalSize
// bytes: a shorter one ends in CloudAccessError::invalidHTTPResponse, and so
// does one that grew, so that no upload claims bytes the server did not take.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "cloudcore/cloud_http_types.h"
#include "cloudcore/providers/cloud_upload_progress.h"

namespace tessarine {

// Up to `count` bytes at the descriptor's position; fewer only at the end of
// the file. Read failures throw PlatformError.
size_t cloudReadUpTo(int fd, uint8_t* into, size_t count);

// (bytes, first offset, end offset exclusive).
using CloudChunkSender = std::function<CloudHTTPResult(const CloudBytes& chunk, uint64_t start, uint64_t end)>;

// Upload sessions answer 202 until the last piece; Box answers every part 200.
struct CloudChunkAnswers {
    std::vector<int> beforeLast{202};
    std::vector<int> last{200, 201};
};

// The body of the last answer; nothing when the file is empty and nothing was sent.
std::optional<CloudBytes> cloudSendFileInChunks(const std::filesystem::path& file, uint64_t totalSize,
                                                uint64_t chunkSize, CloudUploadCounts& counts,
                                                const CloudChunkSender& sendChunk, std::stop_token stop,
                                                const CloudChunkAnswers& answers = {});

}  // namespace tessarine
