/*
 * Reads a local file piece by piece and passes each piece to a caller's sender, checking the
 * answer's status before going on. The loop in cloudSendFileInChunks owns the offsets, the buffer
 * and the progress counts; the sender only carries out the request.
 */
#include "cloudcore/providers/cloud_chunked_upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "cloudcore/cloud_access_error.h"
#include "cloudcore/providers/cloud_mutation_frame.h"
#include "platform/files/unique_fd.h"

namespace tessarine {
size_t cloudReadUpTo(int fd, uint8_t* into, size_t count) {
    size_t filled = 0;
    while (filled < count) {
        const ssize_t got = ::read(fd, into + filled, count - filled);
        // A signal may interrupt a read before any byte arrives; the same read is then repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw PlatformError::posix(errno);
        if (got == 0) break;
        filled += size_t(got);
    }
    return filled;
}

std::optional<CloudBytes> cloudSendFileInChunks(const std::filesystem::path& file, uint64_t totalSize,
                                                uint64_t chunkSize, CloudUploadCounts& counts,
                                                const CloudChunkSender& sendChunk, std::stop_token stop,
                                                const CloudChunkAnswers& answers) {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throw PlatformError::posix(errno);
    if (totalSize == 0) return std::nullopt;
    // A zero piece size would leave offset where it is, and the loop would never end.
    if (chunkSize == 0) throw CloudAccessError::invalidHTTPResponse();
    std::optional<CloudBytes> last;
    CloudBytes chunk;
    for (uint64_t offset = 0; offset < totalSize;) {
        if (stop.stop_requested()) throw CancellationError();
        // With totalSize 10 and chunkSize 4, the pieces are 0 to 4, 4 to 8 and 8 to 10.
        const uint64_t count = std::min(totalSize - offset, chunkSize);
        chunk.resize(count);
        if (cloudReadUpTo(fd.get(), chunk.data(), count) != count) throw CloudAccessError::invalidHTTPResponse();
        const uint64_t end = offset + count;
        if (end == totalSize) {
            // One byte is tried past the expected end before the last piece is sent, so a file
            // that grew fails while the upload is still incomplete.
            uint8_t beyond = 0;
            if (cloudReadUpTo(fd.get(), &beyond, 1) != 0) throw CloudAccessError::invalidHTTPResponse();
        }
        // The buffer is refilled for the next piece, so the sender must not keep a reference to it
        // after returning.
        CloudHTTPResult answer = sendChunk(chunk, offset, end);
        const std::vector<int>& accepted = end == totalSize ? answers.last : answers.beforeLast;
        if (std::find(accepted.begin(), accepted.end(), answer.response.status) == accepted.end())
            throw cloudAccessError(answer.response.status);
        if (end == totalSize) last = std::move(answer.body);
        // Raised only after the status was accepted, so a refused piece never shows as progress.
        counts.raise(end);
        offset = end;
    }
    return last;
}

}  // namespace tessarine
