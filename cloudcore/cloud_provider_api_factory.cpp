/*
 * Picks the client class for a provider and assembles its collaborators in dependency order.
 * Dropbox returns early with a self-contained client; the others get a requester, then a mutation
 * client built on it, then the API client that receives both.
 */
#include "cloudcore/cloud_provider_api_factory.h"

#include "cloudcore/cloud_access_error.h"
#include "cloudcore/providers/dropbox_api_client.h"
#include "cloudcore/standard_cloud_api_client.h"

namespace tessarine {

std::shared_ptr<CloudProviderAPI> CloudProviderAPIFactory::make(
    CloudProviderKind provider, const std::string& accountID, const CloudServiceSettings& settings,
    std::shared_ptr<CloudTokenSource> tokenSource, std::shared_ptr<CloudHTTPExecuting> http, CloudClock& clock) {
    if (provider == CloudProviderKind::dropbox)
        return std::make_shared<DropboxAPIClient>(accountID, settings.configuration.dropboxAppKey,
                                                  std::move(tokenSource), std::move(http), settings.endpoints);
    if (accountID.empty()) throw CloudAccessError::notAuthenticated();
    // The transport is copied here and on the next line and moved only in the last call; moving it
    // sooner would hand the later constructors a null pointer.
    auto authorized = std::make_shared<CloudAuthorizedRequester>(provider, settings, http, std::move(tokenSource));
    auto mutations = std::make_shared<StandardCloudMutationClient>(provider, authorized, http, &clock);
    return std::make_shared<StandardCloudAPIClient>(provider, std::move(http), std::move(authorized),
                                                    std::move(mutations), clock);
}

}  // namespace tessarine
