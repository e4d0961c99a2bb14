#include "cloudcore/providers/dropbox_api_client.h"

#include "cloudcore/cloud_access_error.h"

namespace tessarine {

DropboxAPIClient::DropboxAPIClient(std::string accountID, std::string appKey, std::shared_ptr<CloudTokenSource> tokens,
                                   std::shared_ptr<CloudHTTPExecuting> http)
    : accountID_(std::move(accountID)), appKey_(std::move(appKey)), http_(std::move(http)), tokens_(std::move(tokens)) {
    if (accountID_.empty() || appKey_.empty()) throw CloudAccessError::notAuthenticated();
}

CloudProviderItemPage DropboxAPIClient::cloudItems(const std::string&, const std::optional<std::string>&,
                                                   std::stop_token) {
    throwCloudOperationUnavailable();
}

CloudBytes DropboxAPIClient::cloudRead(const std::string&, const std::string&, uint64_t, uint64_t, uint64_t,
                                       std::stop_token) {
    throwCloudOperationUnavailable();
}

void DropboxAPIClient::cloudDownload(const std::string&, const std::string&, uint64_t, const std::filesystem::path&,
                                     const CloudProgress&, const std::optional<CloudRegisterTask>&, std::stop_token) {
    throwCloudOperationUnavailable();
}

CloudProviderItem DropboxAPIClient::createFolder(const std::string&, const std::string&, const std::string&,
                                                 std::stop_token) {
    throwCloudOperationUnavailable();
}

CloudProviderItem DropboxAPIClient::uploadFile(const std::filesystem::path&, const std::string&, const std::string&,
                                               CloudConflictPolicy, const std::string&, const std::optional<CloudDate>&,
                                               const CloudProgress&, std::stop_token) {
    throwCloudOperationUnavailable();
}

CloudProviderItem DropboxAPIClient::copyItem(const CloudItemReference&, const std::string&, const std::string&,
                                             CloudConflictPolicy, std::stop_token) {
    throwCloudOperationUnavailable();
}

CloudProviderItem DropboxAPIClient::moveItem(const CloudItemReference&, const std::optional<std::string>&,
                                             const std::optional<std::string>&, std::stop_token) {
    throwCloudOperationUnavailable();
}

void DropboxAPIClient::deleteItem(const CloudItemReference&, std::stop_token) { throwCloudOperationUnavailable(); }

}  // namespace tessarine
