#pragma once

// The transport policy around the network operations it is built with: a
// closed state after which nothing is sent, cancellation checks, and a
// bounded retry with back-off for exchanges whose caller allows it.

#include <functional>
#include <mutex>

#include "cloudcore/cloud_http_executing.h"

namespace tessarine {

struct CloudHTTPOperations {
    using Execute = std::function<CloudHTTPResult(const CloudHTTPRequest&, std::stop_token)>;
    using Upload =
        std::function<CloudHTTPResult(const CloudHTTPRequest&, const std::filesystem::path&, std::stop_token)>;
    using ProgressUpload = std::function<CloudHTTPResult(const CloudHTTPRequest&, const std::filesystem::path&,
                                                         const CloudProgress&, std::stop_token)>;
    using ProgressDataUpload = std::function<CloudHTTPResult(const CloudHTTPRequest&, const CloudBytes&,
                                                             const CloudProgress&, std::stop_token)>;
    // An empty registerTask means none.
    using ProgressDownload =
        std::function<CloudHTTPResponse(const CloudHTTPRequest&, const std::filesystem::path&, const CloudProgress&,
                                        const CloudRegisterTask&, std::stop_token)>;
    // Waits that many seconds; a stop request ends it with CancellationError.
    using Sleep = std::function<void(double seconds, std::stop_token)>;

    // Required: execute, sleep and close. An absent upload operation is
    // built from execute; so is an absent download (it never registers).
    Execute execute;
    Upload upload = nullptr;
    ProgressUpload progressUpload = nullptr;
    ProgressDataUpload progressDataUpload = nullptr;
    ProgressDownload progressDownload = nullptr;
    Sleep sleep;
    std::function<void()> close;
};

class CloudHTTPClient final : public CloudHTTPExecuting {
public:
    static constexpr int kMaximumAttempts = 3;
    static constexpr double kMaximumRetryDelay = 5.0;
    static constexpr double kDefaultRequestTimeout = 30.0;
    static constexpr double kDefaultResourceTimeout = 3600.0;

    explicit CloudHTTPClient(CloudHTTPOperations operations);

    CloudHTTPResult data(const CloudHTTPRequest& request, std::stop_token stop) override;
    // With retryTransient, 429, 5xx and transient transport failures are
    // tried again, at most kMaximumAttempts in all.
    CloudHTTPResult data(const CloudHTTPRequest& request, bool retryTransient, std::stop_token stop) override;
    CloudHTTPResult upload(const CloudHTTPRequest& request, const std::filesystem::path& file,
                           std::stop_token stop) override;
    CloudHTTPResult upload(const CloudHTTPRequest& request, const CloudBytes& body, const CloudProgress& progress,
                           std::stop_token stop) override;
    CloudHTTPResult upload(const CloudHTTPRequest& request, const std::filesystem::path& file,
                           const CloudProgress& progress, std::stop_token stop) override;
    CloudHTTPResponse download(const CloudHTTPRequest& request, const std::filesystem::path& destination,
                               const CloudProgress& progress, std::stop_token stop) override;
    CloudHTTPResponse download(const CloudHTTPRequest& request, const std::filesystem::path& destination,
                               const CloudProgress& progress, const CloudRegisterTask& registerTask,
                               std::stop_token stop) override;
    // The first call runs the close operation (outside the lock); later ones do nothing.
    void close() override;

    // The wait before attempt + 1 after an answer with that status: the
    // Retry-After seconds when the whole field is a number >= 0, else
    // 2^attempt; at most kMaximumRetryDelay.
    static double retryDelay(const CloudHTTPResponse& response, int attempt);

private:
    // Fails with CancellationError or CloudAccessError::closed before anything is sent.
    void checkCanSend(const std::stop_token& stop);

    CloudHTTPOperations operations_;
    std::mutex stateLock_;
    bool isClosed_ = false;
};

}  // namespace tessarine
