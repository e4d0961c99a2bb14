#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarine {

using CloudBytes = std::vector<uint8_t>;
using CloudHTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first field of that name (names compare without case).
std::optional<std::string> cloudHTTPHeaderValue(const CloudHTTPHeaders& headers, std::string_view name);

// One HTTP request. Its URL, headers and body may carry secrets: nothing logs them.
struct CloudHTTPRequest {
    std::string method = "GET";
    std::string url;
    CloudHTTPHeaders headers;
    std::optional<CloudBytes> body;
    // Idle time allowed between data, in seconds; the client's own when absent.
    std::optional<double> timeout;
    // Off: a redirect is the answer (a monitor's 303 names a resource that
    // only a request with a token may read).
    bool followRedirects = true;
};

struct CloudHTTPResponse {
    int status = 0;
    CloudHTTPHeaders headers;
    // -1 when the response gave no length.
    int64_t expectedContentLength = -1;

    std::optional<std::string> header(std::string_view name) const { return cloudHTTPHeaderValue(headers, name); }
};

struct CloudHTTPResult {
    CloudBytes body;
    CloudHTTPResponse response;
};

// (units done, units expected; -1 when unknown). Called on any thread.
using CloudProgress = std::function<void(int64_t done, int64_t expected)>;

// A running transfer; cancel() aborts it and its caller ends in CancellationError.
class CloudTransferTask {
public:
    virtual ~CloudTransferTask() = default;
    virtual void cancel() = 0;
};

// Receives the task of a download before the transfer starts; a throw stops
// the download before anything is sent.
using CloudRegisterTask = std::function<void(CloudTransferTask& task)>;

}  // namespace tessarine
