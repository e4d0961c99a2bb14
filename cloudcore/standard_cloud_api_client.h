#pragma once

// The client of Google Drive, OneDrive, Box and Yandex Disk accounts: folder
// listings here, reads and downloads over the same requester, changes
// forwarded to its mutation client. One transport is shared by all three;
// close() closes it, after which every request fails with CloudAccessError::closed.

#include <map>
#include <memory>
#include <mutex>

#include "cloudcore/cloud_authorized_requester.h"
#include "cloudcore/cloud_provider_api.h"
#include "cloudcore/providers/standard_cloud_mutation_client.h"

namespace tessarine {

class StandardCloudAPIClient final : public CloudProviderAPI {
public:
    StandardCloudAPIClient(CloudProviderKind provider, std::shared_ptr<CloudHTTPExecuting> http,
                           std::shared_ptr<CloudAuthorizedRequester> authorized,
                           std::shared_ptr<StandardCloudMutationClient> mutations);

    const std::shared_ptr<CloudHTTPExecuting>& http() const noexcept { return http_; }
    const std::shared_ptr<CloudAuthorizedRequester>& authorized() const noexcept { return authorized_; }
    const std::shared_ptr<StandardCloudMutationClient>& mutations() const noexcept { return mutations_; }

    using CloudProviderAPI::uploadFile;
    CloudProviderKind provider() const noexcept override { return provider_; }
    // Dropbox: CloudAccessError::invalidHTTPResponse, nothing sent.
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
    // Empties the temporary-URL cache, then closes the shared transport. Final; a second call is harmless.
    void close() override;

private:
    // A provider-issued download URL and when it was handed out.
    struct CachedTemporaryURL {
        std::string url;
        CloudDate createdAt = 0;
    };

    const CloudProviderKind provider_;
    const std::shared_ptr<CloudHTTPExecuting> http_;
    const std::shared_ptr<CloudAuthorizedRequester> authorized_;
    const std::shared_ptr<StandardCloudMutationClient> mutations_;
    std::mutex temporaryURLLock_;
    std::map<std::string, CachedTemporaryURL> temporaryURLs_;
};

}  // namespace tessarine
