#include "cloudcore/standard_cloud_api_client.h"

#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_folder_listings.h"

namespace tessarine {

StandardCloudAPIClient::StandardCloudAPIClient(CloudProviderKind provider, std::shared_ptr<CloudHTTPExecuting> http,
                                               std::shared_ptr<CloudAuthorizedRequester> authorized,
                                               std::shared_ptr<StandardCloudMutationClient> mutations,
                                               CloudClock& clock)
    : provider_(provider),
      http_(std::move(http)),
      authorized_(std::move(authorized)),
      mutations_(std::move(mutations)),
      clock_(clock) {}

CloudProviderItemPage StandardCloudAPIClient::cloudItems(const std::string& folderID,
                                                         const std::optional<std::string>& cursor,
                                                         std::stop_token stop) {
    switch (provider_) {
        case CloudProviderKind::googleDrive:
            return listGoogleDriveFolder(*authorized_, folderID, cursor, std::move(stop));
        case CloudProviderKind::oneDrive:
            return listOneDriveFolder(*authorized_, folderID, cursor, std::move(stop));
        case CloudProviderKind::box:
            return listBoxFolder(*authorized_, folderID, cursor, std::move(stop));
        case CloudProviderKind::yandexDisk:
            return listYandexDiskFolder(*authorized_, folderID, cursor, std::move(stop));
        case CloudProviderKind::dropbox:
            break;
    }
    throw CloudAccessError::invalidHTTPResponse();
}

CloudProviderItem StandardCloudAPIClient::createFolder(const std::string& parentID, const std::string& name,
                                                       const std::string& creationIdentifier, std::stop_token stop) {
    return mutations_->createFolder(parentID, name, creationIdentifier, std::move(stop));
}

CloudProviderItem StandardCloudAPIClient::uploadFile(const std::filesystem::path& contents, const std::string& parentID,
                                                     const std::string& name, CloudConflictPolicy conflictPolicy,
                                                     const std::string& creationIdentifier,
                                                     const std::optional<CloudDate>& contentModificationDate,
                                                     const CloudProgress& progress, std::stop_token stop) {
    return mutations_->uploadFile(contents, parentID, name, conflictPolicy, creationIdentifier, contentModificationDate,
                                  progress, std::move(stop));
}

CloudProviderItem StandardCloudAPIClient::copyItem(const CloudItemReference& item,
                                                   const std::string& destinationParentID, const std::string& name,
                                                   CloudConflictPolicy conflictPolicy, std::stop_token stop) {
    return mutations_->copyItem(item, destinationParentID, name, conflictPolicy, std::move(stop));
}

CloudProviderItem StandardCloudAPIClient::moveItem(const CloudItemReference& item,
                                                   const std::optional<std::string>& destinationParentID,
                                                   const std::optional<std::string>& newName, std::stop_token stop) {
    return mutations_->moveItem(item, destinationParentID, newName, std::move(stop));
}

void StandardCloudAPIClient::deleteItem(const CloudItemReference& item, std::stop_token stop) {
    mutations_->deleteItem(item, std::move(stop));
}

void StandardCloudAPIClient::close() {
    {
        const std::lock_guard lock(temporaryURLLock_);
        temporaryURLs_.clear();
    }
    authorized_->http()->close();
}

}  // namespace tessarine
