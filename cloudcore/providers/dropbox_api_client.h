#pragma once

// The client of Dropbox accounts: remote calls with JSON bodies on the API
// base, content transfers on the content base, and Dropbox's own token
// endpoint. Every authorized send asks the token source for a token; after an
// HTTP 401 it forces one refresh and sends the same request once more with
// only "Authorization" replaced. Nothing is kept between calls and nothing
// logs a token, a code or a verifier. Changes are sent once, never retried
// after 429 or 5xx; the creation identifier plays no part in them: a repeated
// creation is recognised by what already stands at the path.

#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "cloudcore/cloud_clock.h"
#include "cloudcore/cloud_http_executing.h"
#include "cloudcore/cloud_provider_api.h"
#include "cloudcore/cloud_service_settings.h"
#include "cloudcore/cloud_token_source.h"
#include "cloudcore/providers/cloud_upload_progress.h"
#include "cloudcore/providers/dropbox_item.h"

namespace tessarine {

class DropboxAPIClient final : public CloudProviderAPI {
public:
    // The request of one attempt from that attempt's access token.
    using Builder = std::function<CloudHTTPRequest(const std::string& token)>;

    static constexpr double kRequestTimeout = 60;
    static constexpr int kListingLimit = 200;

    // Throws CloudAccessError::notAuthenticated for an empty account
    // identifier or app key. The clock dates refreshed credentials.
    DropboxAPIClient(std::string accountID, std::string appKey, std::shared_ptr<CloudTokenSource> tokens,
                     std::shared_ptr<CloudHTTPExecuting> http, CloudServiceEndpoints endpoints,
                     CloudClock& clock = systemCloudClock());

    const std::string& accountID() const noexcept { return accountID_; }
    const std::string& appKey() const noexcept { return appKey_; }
    const std::shared_ptr<CloudHTTPExecuting>& http() const noexcept { return http_; }
    const std::shared_ptr<CloudTokenSource>& tokens() const noexcept { return tokens_; }
    const CloudServiceEndpoints& endpoints() const noexcept { return endpoints_; }

    // The authorized sends; each returns the last answer whatever its status.
    // send: the transport's data() with its retries of transient failures.
    CloudHTTPResult send(const Builder& build, std::stop_token stop) const;
    // One transport attempt.
    CloudHTTPResult sendOnce(const Builder& build, std::stop_token stop) const;
    // After a 401 the whole body or file goes again.
    CloudHTTPResult uploadData(const CloudBytes& body, const CloudProgress& progress, const Builder& build,
                               std::stop_token stop) const;
    CloudHTTPResult uploadFileBody(const std::filesystem::path& file, const CloudProgress& progress,
                                   const Builder& build, std::stop_token stop) const;

    // A JSON remote call: the answer's object after a 200; another status is
    // CloudAccessError::httpStatus (with the error's tag after a 409), a body
    // that is JSON but no object httpStatus(200).
    struct RPCAnswer {
        nlohmann::json object;
        CloudHTTPResponse response;
    };
    RPCAnswer rpc(const std::string& url, const nlohmann::json& body, std::stop_token stop) const;
    // A POST of the JSON text with the bearer token and the 60 s time-out.
    static CloudHTTPRequest makeRPCRequest(const std::string& url, const std::string& token, const std::string& json);

    // "/" is the root; with a cursor the path is not used.
    DropboxItemPage listFolder(const std::string& path, const std::optional<std::string>& cursor,
                               std::stop_token stop) const;
    // An answer that is no file or folder entry: httpStatus(200).
    DropboxItem metadata(const std::string& pathOrID, std::stop_token stop) const;
    // Nothing only for a 409 tagged "path/not_found": another 409 (a malformed
    // path, restricted content) is no proof that the item is gone.
    std::optional<DropboxItem> metadataIfExists(const std::string& pathOrID, std::stop_token stop) const;

    // Reads name the file by the revision alone ("rev:" is added when missing).
    CloudBytes readRevision(const std::string& revision, uint64_t size, uint64_t offset, uint64_t length,
                            std::stop_token stop) const;
    // A failed download leaves no file at the destination.
    void downloadRevision(const std::string& revision, uint64_t size, const std::filesystem::path& destination,
                          const CloudProgress& progress, const std::optional<CloudRegisterTask>& registerTask,
                          std::stop_token stop) const;
    // POSTs to "/2/files/download" with the argument JSON in "Dropbox-API-Arg".
    CloudHTTPRequest makeRangedDownloadRequest(const std::string& token, uint64_t first, uint64_t last,
                                               const std::string& argument) const;
    CloudHTTPRequest makeWholeFileDownloadRequest(const std::string& token, uint64_t last,
                                                  const std::string& argument) const;

    // The account identifier and credential of a PKCE sign-in's code.
    static std::pair<std::string, CloudOAuthCredential> exchangeAuthorizationCode(
        const std::string& code, const std::string& verifier, const std::string& redirectURI, const std::string& appKey,
        const CloudServiceEndpoints& endpoints, CloudHTTPExecuting& http, std::stop_token stop,
        CloudClock& clock = systemCloudClock());
    // Without a new refresh token in the answer the one sent is kept.
    static CloudOAuthCredential refresh(const std::string& refreshToken, const std::string& appKey,
                                        const CloudServiceEndpoints& endpoints, CloudHTTPExecuting& http,
                                        std::stop_token stop, CloudClock& clock = systemCloudClock());
    // Throws CloudAccessError::invalidTokenResponse without a non-empty "access_token".
    static CloudOAuthCredential parseTokenResponse(const nlohmann::json& answer,
                                                   std::optional<std::string> fallbackRefreshToken, CloudClock& clock);
    // Another account's answer: httpStatus(200).
    DropboxAccount account(std::stop_token stop) const;

    using CloudProviderAPI::uploadFile;
    CloudProviderKind provider() const noexcept override { return CloudProviderKind::dropbox; }
    CloudProviderItemPage cloudItems(const std::string& folderID, const std::optional<std::string>& cursor,
                                     std::stop_token stop) override;
    CloudBytes cloudRead(const std::string& fileID, const std::string& revision, uint64_t size, uint64_t offset,
                         uint64_t length, std::stop_token stop) override;
    void cloudDownload(const std::string& fileID, const std::string& revision, uint64_t size,
                       const std::filesystem::path& destination, const CloudProgress& progress,
                       const std::optional<CloudRegisterTask>& registerTask, std::stop_token stop) override;
    CloudProviderItem createFolder(const std::string& parentID, const std::string& name,
                                   const std::string& creationIdentifier, std::stop_token stop) override;
    CloudProviderItem uploadFile(const std::filesystem::path& contents, const std::string& parentID,
                                 const std::string& name, CloudConflictPolicy conflictPolicy,
                                 const std::string& creationIdentifier,
                                 const std::optional<CloudDate>& contentModificationDate, const CloudProgress& progress,
                                 std::stop_token stop) override;
    CloudProviderItem copyItem(const CloudItemReference& item, const std::string& destinationParentID,
                               const std::string& name, CloudConflictPolicy conflictPolicy,
                               std::stop_token stop) override;
    CloudProviderItem moveItem(const CloudItemReference& item, const std::optional<std::string>& destinationParentID,
                               const std::optional<std::string>& newName, std::stop_token stop) override;
    void deleteItem(const CloudItemReference& item, std::stop_token stop) override;
    void close() override { http_->close(); }

    static constexpr uint64_t kUploadChunkBytes = 8388608;
    // The branch of uploadFile for files over one chunk: start with the first
    // chunk, appends of whole chunks, finish with the rest and the commit.
    // One chunk in memory at a time; an abandoned session is left to expire.
    CloudProviderItem uploadSession(const std::filesystem::path& contents, const std::string& path, uint64_t size,
                                    CloudConflictPolicy conflictPolicy,
                                    const std::optional<CloudDate>& contentModificationDate, CloudUploadCounts& counts,
                                    std::stop_token stop) const;

private:
    // What the token source calls to refresh: it holds copies and the
    // transport, not the client.
    CloudTokenSource::Refresh refreshOperation() const;
    using Transfer = std::function<CloudHTTPResult(const CloudHTTPRequest&, std::stop_token)>;
    // The 401 rule around one transport operation.
    CloudHTTPResult authorized(const Builder& build, const Transfer& transfer, const std::stop_token& stop) const;
    // A change's remote call on the API base, sent once.
    CloudHTTPResult change(const char* route, const nlohmann::json& body, std::stop_token stop) const;
    // A POST of raw bytes to the content base with the argument in "Dropbox-API-Arg".
    CloudHTTPRequest makeContentRequest(const char* route, const std::string& token,
                                        const nlohmann::json& argument) const;
    // The item at the path when it holds this file's bytes (same size and content hash).
    std::optional<DropboxItem> sameContent(const std::optional<DropboxItem>& existing,
                                           const std::filesystem::path& contents, uint64_t size) const;
    // The stored file of an upload or finish answer; a 409 counts as done only
    // when the path holds this file's bytes.
    CloudProviderItem storedFile(const CloudHTTPResult& answer, const std::filesystem::path& contents,
                                 const std::string& path, uint64_t size, CloudUploadCounts& counts,
                                 std::stop_token stop) const;

    const std::string accountID_;
    const std::string appKey_;
    const std::shared_ptr<CloudHTTPExecuting> http_;
    const std::shared_ptr<CloudTokenSource> tokens_;
    const CloudServiceEndpoints endpoints_;
    CloudClock& clock_;
};

}  // namespace tessarine
