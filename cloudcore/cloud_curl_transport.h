#pragma once

// The network operations of CloudHTTPClient on libcurl. One transport shares
// connections, DNS answers and TLS sessions across the requests and threads
// of its client; each download runs on a connection of its own, so closing
// the client cancels running exchanges and uploads but not downloads.

#include <filesystem>
#include <memory>
#include <optional>

#include "cloudcore/cloud_clock.h"
#include "cloudcore/cloud_http_client.h"

namespace tessarine {

struct CloudTransportOptions {
    // Idle time allowed between data, and the connect time-out.
    double requestTimeout = CloudHTTPClient::kDefaultRequestTimeout;
    // The whole transfer: the larger of the two.
    double resourceTimeout = CloudHTTPClient::kDefaultResourceTimeout;
    // Certificates trusted beside the system's (PEM).
    std::optional<std::filesystem::path> extraCAFile = std::nullopt;
    // Waits between retries; the system clock when none.
    CloudClock* clock = nullptr;
};

// A client whose close() cancels the transfers it runs (downloads aside).
// Only https, or http to a loopback host, is ever sent to, redirects included
// (at most 5); "Authorization" never goes to another host.
std::shared_ptr<CloudHTTPClient> makeCloudHTTPClient(const CloudTransportOptions& options = {});

}  // namespace tessarine
