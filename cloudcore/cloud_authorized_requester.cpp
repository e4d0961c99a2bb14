/*
 * Splits each REST call into a builder, which makes the request from a token, and a sender, which
 * picks the transport call. The public methods differ in those two parts and meet in exchange(),
 * which fetches the token, runs both parts and repeats them after a 401. fixed() makes the builder
 * for calls with a set URL, while the upload calls take the caller's own. The members are const,
 * so what changes between calls lives in the token source and the transport.
 */
#include "cloudcore/cloud_authorized_requester.h"

#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_oauth_service.h"
#include "cloudcore/cloud_url.h"

namespace tessarine {

// The calls dereference both pointers without a check, so neither may be null.
CloudAuthorizedRequester::CloudAuthorizedRequester(CloudProviderKind provider, CloudServiceSettings settings,
                                                   std::shared_ptr<CloudHTTPExecuting> http,
                                                   std::shared_ptr<CloudTokenSource> tokens)
    : provider_(provider), settings_(std::move(settings)), http_(std::move(http)), tokens_(std::move(tokens)) {}

std::string_view CloudAuthorizedRequester::authorizationScheme(CloudProviderKind provider) noexcept {
    // A provider added to the enum gets "Bearer" unless it is named here.
    return provider == CloudProviderKind::yandexDisk ? "OAuth" : "Bearer";
}

CloudHTTPRequest CloudAuthorizedRequester::authorizedRequest(const std::string& url, const std::string& token,
                                                             CloudProviderKind provider) {
    // Builders come through here after exchange() has obtained a token, so a malformed URL fails
    // late, but before anything reaches the transport.
    if (!cloudURLOrigin(url)) throw CloudAccessError::invalidHTTPResponse();
    CloudHTTPRequest request;
    request.url = url;
    request.headers.emplace_back("Authorization", std::string(authorizationScheme(provider)) + " " + token);
    request.timeout = kRequestTimeout;
    return request;
}

CloudTokenSource::Refresh CloudAuthorizedRequester::refreshOperation() const {
    // The captured shared pointer keeps the transport alive for as long as the token source holds
    // the function, even if the requester is gone by then.
    return [provider = provider_, settings = settings_, http = http_](const std::string& refreshToken,
                                                                      std::stop_token stop) {
        return CloudOAuthService::refresh(provider, refreshToken, settings, *http, std::move(stop));
    };
}

// Sends at most twice. An exception from the token source, the builder or the transport goes
// straight to the caller; only a returned 401 leads to the second round.
CloudHTTPResult CloudAuthorizedRequester::exchange(const Builder& build, const Send& send,
                                                   const std::stop_token& stop) const {
    const std::string token = tokens_->accessToken(refreshOperation(), stop);
    CloudHTTPResult first = send(build(token), stop);
    // A 403 or 500 is returned as it stands. With 401 then 200 the caller sees just the 200, and
    // with 401 twice it gets the second 401.
    if (first.response.status != 401) return first;
    const std::string renewed = tokens_->accessToken(true, refreshOperation(), stop);
    // The request is built anew because headers are appended: adding the new token to the first
    // request would leave two Authorization fields.
    return send(build(renewed), stop);
}

CloudAuthorizedRequester::Builder CloudAuthorizedRequester::fixed(std::string url,
                                                                  std::function<void(CloudHTTPRequest&)> shape) const {
    // The builder owns its URL and shape, since it may run twice. shape comes after the common
    // fields and can override them, and it must leave its captured values intact for a second
    // attempt. A null shape leaves the plain GET.
    return [url = std::move(url), shape = std::move(shape), provider = provider_](const std::string& token) {
        CloudHTTPRequest request = authorizedRequest(url, token, provider);
        if (shape) shape(request);
        return request;
    };
}

CloudHTTPResult CloudAuthorizedRequester::get(const std::string& url, std::stop_token stop) const {
    return get(fixed(url, nullptr), std::move(stop));
}

CloudHTTPResult CloudAuthorizedRequester::get(const Builder& build, std::stop_token stop) const {
    return exchange(
        build, [this](const CloudHTTPRequest& request, std::stop_token s) { return http_->data(request, s); }, stop);
}

CloudHTTPResult CloudAuthorizedRequester::getRange(const std::string& url, uint64_t first, uint64_t last,
                                                   std::stop_token stop) const {
    // First 0 and last 1023 give "bytes=0-1023", which is 1024 bytes. The order of the offsets is
    // not checked here, nor is the status: a server may ignore the field and answer 200 with the
    // whole resource, so the caller must look.
    return get(fixed(url,
                     [first, last](CloudHTTPRequest& request) {
                         request.headers.emplace_back("Range",
                                                      "bytes=" + std::to_string(first) + "-" + std::to_string(last));
                         // The offsets count stored bytes, which a compressed answer would not
                         // match.
                         request.headers.emplace_back("Accept-Encoding", "identity");
                     }),
               std::move(stop));
}

namespace {

CloudHTTPResult sendOnce(CloudHTTPExecuting& http, const CloudHTTPRequest& request, std::stop_token stop) {
    // The false asks for a single attempt: a change whose answer was lost may already have taken
    // effect, and a blind repeat could apply it twice.
    return http.data(request, false, std::move(stop));
}

void setMethodAndPrecondition(CloudHTTPRequest& request, const std::string& method,
                              const std::optional<std::string>& ifMatch) {
    request.method = method;
    // With If-Match the server makes the change only if the resource still has this entity tag.
    // Without a value the change is unconditional.
    if (ifMatch) request.headers.emplace_back("If-Match", *ifMatch);
}

}  // namespace

CloudHTTPResult CloudAuthorizedRequester::send(const std::string& url, const std::string& method,
                                               const std::optional<std::string>& ifMatch, std::stop_token stop) const {
    return exchange(
        fixed(url,
              [method, ifMatch](CloudHTTPRequest& request) { setMethodAndPrecondition(request, method, ifMatch); }),
        [this](const CloudHTTPRequest& request, std::stop_token s) { return sendOnce(*http_, request, s); }, stop);
}

CloudHTTPResult CloudAuthorizedRequester::sendJSON(const std::string& url, const std::string& method,
                                                   const std::optional<std::string>& ifMatch, const CloudBytes& body,
                                                   std::stop_token stop) const {
    return exchange(
        fixed(url,
              [method, ifMatch, body](CloudHTTPRequest& request) {
                  setMethodAndPrecondition(request, method, ifMatch);
                  request.headers.emplace_back("Content-Type", "application/json");
                  // The bytes go out as given; nothing here checks that they are JSON.
                  request.body = body;
              }),
        [this](const CloudHTTPRequest& request, std::stop_token s) { return sendOnce(*http_, request, s); }, stop);
}

CloudHTTPResult CloudAuthorizedRequester::startResumableUpload(const std::string& url, uint64_t size,
                                                               const CloudBytes& metadata, std::stop_token stop) const {
    return exchange(
        fixed(url,
              [size, metadata](CloudHTTPRequest& request) {
                  request.method = "POST";
                  request.headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
                  request.headers.emplace_back("X-Upload-Content-Type", "application/octet-stream");
                  // This announces the size of the file to follow, not of the metadata sent as
                  // this request's body.
                  request.headers.emplace_back("X-Upload-Content-Length", std::to_string(size));
                  request.body = metadata;
              }),
        [this](const CloudHTTPRequest& request, std::stop_token s) { return sendOnce(*http_, request, s); }, stop);
}

CloudHTTPResult CloudAuthorizedRequester::commitBoxUploadSession(const std::string& url, const std::string& digest,
                                                                 const CloudBytes& body, std::stop_token stop) const {
    return exchange(
        fixed(url,
              [digest, body](CloudHTTPRequest& request) {
                  request.method = "POST";
                  request.headers.emplace_back("Content-Type", "application/json");
                  // The prefix is added here, so the caller passes the bare Base64 text: "abc="
                  // becomes "sha=abc=".
                  request.headers.emplace_back("Digest", "sha=" + digest);
                  request.body = body;
              }),
        [this](const CloudHTTPRequest& request, std::stop_token s) { return sendOnce(*http_, request, s); }, stop);
}

CloudHTTPResult CloudAuthorizedRequester::uploadFileBody(const std::filesystem::path& file,
                                                         const CloudProgress& progress, const Builder& build,
                                                         std::stop_token stop) const {
    // The caller's builder sets the method and headers and may run twice, once for each token.
    // Capturing file and progress by reference is sound because exchange() finishes before this
    // call returns.
    return exchange(
        build,
        [this, &file, &progress](const CloudHTTPRequest& request, std::stop_token s) {
            return http_->upload(request, file, progress, s);
        },
        stop);
}

CloudHTTPResult CloudAuthorizedRequester::uploadData(const CloudBytes& body, const CloudProgress& progress,
                                                     const Builder& build, std::stop_token stop) const {
    // The body is borrowed, not copied as in sendJSON(), so it must stay unchanged until the call
    // returns.
    return exchange(
        build,
        [this, &body, &progress](const CloudHTTPRequest& request, std::stop_token s) {
            return http_->upload(request, body, progress, s);
        },
        stop);
}

}  // namespace tessarine
