#pragma once

// Puts the account's access token on the REST requests of the four standard
// providers and sends them through the shared transport; after an HTTP 401 it
// asks the token source for a forced refresh, builds the request afresh with
// the new token and sends it once more. No other status is interpreted, and
// nothing is stored or logged: the token source keeps the credential.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "cloudcore/cloud_http_executing.h"
#include "cloudcore/cloud_service_settings.h"
#include "cloudcore/cloud_token_source.h"

namespace tessarine {

class CloudAuthorizedRequester {
public:
    // The whole request for one attempt, from that attempt's access token.
    using Builder = std::function<CloudHTTPRequest(const std::string& token)>;

    static constexpr double kRequestTimeout = 60;

    CloudAuthorizedRequester(CloudProviderKind provider, CloudServiceSettings settings,
                             std::shared_ptr<CloudHTTPExecuting> http, std::shared_ptr<CloudTokenSource> tokens);

    // "OAuth" for Yandex Disk, "Bearer" for the others.
    static std::string_view authorizationScheme(CloudProviderKind provider) noexcept;
    // A GET of the URL with the token and the 60 s time-out, nothing else.
    // Throws CloudAccessError::invalidHTTPResponse for text that is no absolute URL.
    static CloudHTTPRequest authorizedRequest(const std::string& url, const std::string& token,
                                              CloudProviderKind provider);

    // Reads: the transport retries transient failures.
    CloudHTTPResult get(const std::string& url, std::stop_token stop) const;
    CloudHTTPResult get(const Builder& build, std::stop_token stop) const;
    // Bytes first to last, inclusive, unencoded.
    CloudHTTPResult getRange(const std::string& url, uint64_t first, uint64_t last, std::stop_token stop) const;

    // Changes and uploads: one transport attempt each.
    CloudHTTPResult send(const std::string& url, const std::string& method, const std::optional<std::string>& ifMatch,
                         std::stop_token stop) const;
    CloudHTTPResult sendJSON(const std::string& url, const std::string& method,
                             const std::optional<std::string>& ifMatch, const CloudBytes& body,
                             std::stop_token stop) const;
    CloudHTTPResult startResumableUpload(const std::string& url, uint64_t size, const CloudBytes& metadata,
                                         std::stop_token stop) const;
    // digest: the Base64 SHA-1 of the whole file.
    CloudHTTPResult commitBoxUploadSession(const std::string& url, const std::string& digest, const CloudBytes& body,
                                           std::stop_token stop) const;
    // After a 401 the whole file or body goes again; progress then counts from 0.
    CloudHTTPResult uploadFileBody(const std::filesystem::path& file, const CloudProgress& progress,
                                   const Builder& build, std::stop_token stop) const;
    CloudHTTPResult uploadData(const CloudBytes& body, const CloudProgress& progress, const Builder& build,
                               std::stop_token stop) const;

    // What the token source calls to refresh: the OAuth refresh of this
    // provider over this transport. It holds copies, not the requester.
    CloudTokenSource::Refresh refreshOperation() const;

    CloudProviderKind provider() const noexcept { return provider_; }
    const CloudServiceConfiguration& configuration() const noexcept { return settings_.configuration; }
    const CloudServiceSettings& settings() const noexcept { return settings_; }
    const std::shared_ptr<CloudHTTPExecuting>& http() const noexcept { return http_; }
    const std::shared_ptr<CloudTokenSource>& tokens() const noexcept { return tokens_; }

private:
    using Send = std::function<CloudHTTPResult(const CloudHTTPRequest&, std::stop_token)>;
    CloudHTTPResult exchange(const Builder& build, const Send& send, const std::stop_token& stop) const;
    // The request rule plus what the builder adds to it.
    Builder fixed(std::string url, std::function<void(CloudHTTPRequest&)> shape) const;

    const CloudProviderKind provider_;
    const CloudServiceSettings settings_;
    const std::shared_ptr<CloudHTTPExecuting> http_;
    const std::shared_ptr<CloudTokenSource> tokens_;
};

}  // namespace tessarine
