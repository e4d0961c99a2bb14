#pragma once

// The client of Dropbox accounts. Its operations other than close() are not
// available yet: they fail with CloudAccessError::operationFailed.

#include <memory>

#include "cloudcore/cloud_http_executing.h"
#include "cloudcore/cloud_provider_api.h"
#include "cloudcore/cloud_token_source.h"

namespace tessarine {

class DropboxAPIClient final : public CloudProviderAPI {
public:
    // Throws CloudAccessError::notAuthenticated for an empty account
    // identifier or app key.
    DropboxAPIClient(std::string accountID, std::string appKey, std::shared_ptr<CloudTokenSource> tokens,
                     std::shared_ptr<CloudHTTPExecuting> http);

    const std::string& accountID() const noexcept { return accountID_; }
    const std::string& appKey() const noexcept { return appKey_; }
    const std::shared_ptr<CloudHTTPExecuting>& http() const noexcept { return http_; }
    const std::shared_ptr<CloudTokenSource>& tokens() const noexcept { return tokens_; }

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

private:
    const std::string accountID_;
    const std::string appKey_;
    const std::shared_ptr<CloudHTTPExecuting> http_;
    const std::shared_ptr<CloudTokenSource> tokens_;
};

}  // namespace tessarine
