#pragma once

// The transport of every cloud request. Each call blocks; a stop request on
// its token ends it with CancellationError. HTTP error statuses are results:
// the caller maps them. Implementations are shared between threads.

#include <filesystem>
#include <stop_token>

#include "cloudcore/cloud_http_types.h"

namespace tessarine {

// An implementation that overrides some of the overloads brings the others
// in with `using CloudHTTPExecuting::data;` (and upload, download).
class CloudHTTPExecuting {
public:
    virtual ~CloudHTTPExecuting() = default;

    virtual CloudHTTPResult data(const CloudHTTPRequest& request, std::stop_token stop) = 0;
    // Default: data() whatever retryTransient says.
    virtual CloudHTTPResult data(const CloudHTTPRequest& request, bool retryTransient, std::stop_token stop);
    // Default: the whole file as the body, sent once.
    virtual CloudHTTPResult upload(const CloudHTTPRequest& request, const std::filesystem::path& file,
                                   std::stop_token stop);
    // Default: the bytes as the body, sent once, then progress(n, n).
    virtual CloudHTTPResult upload(const CloudHTTPRequest& request, const CloudBytes& body,
                                   const CloudProgress& progress, std::stop_token stop);
    // Default: the file upload, then progress(size, size) (0 when unknown).
    virtual CloudHTTPResult upload(const CloudHTTPRequest& request, const std::filesystem::path& file,
                                   const CloudProgress& progress, std::stop_token stop);
    // Default: one exchange; a 2xx body is written to the destination
    // atomically, then progress(n, n); another status writes nothing.
    virtual CloudHTTPResponse download(const CloudHTTPRequest& request, const std::filesystem::path& destination,
                                       const CloudProgress& progress, std::stop_token stop);
    // Default: download() without registering.
    virtual CloudHTTPResponse download(const CloudHTTPRequest& request, const std::filesystem::path& destination,
                                       const CloudProgress& progress, const CloudRegisterTask& registerTask,
                                       std::stop_token stop);
    virtual void close() = 0;
};

// The file's bytes; a read failure throws the platform error.
CloudBytes readCloudUploadFile(const std::filesystem::path& file);
// The bytes as the file's whole contents, through a temporary file renamed over it.
void writeCloudFileAtomically(const std::filesystem::path& destination, const CloudBytes& bytes);
// The file's size, 0 when it cannot be read.
int64_t cloudFileSizeOrZero(const std::filesystem::path& file) noexcept;

}  // namespace tessarine
