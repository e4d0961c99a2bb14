#pragma once

// The one place that decides which client serves a provider and wires it to
// the account's token source and the transport: a DropboxAPIClient for
// Dropbox, a StandardCloudAPIClient (with its own requester and mutation
// client, all on the one transport) for the four others. Its owner calls close().

#include <memory>

#include "cloudcore/cloud_clock.h"
#include "cloudcore/cloud_http_executing.h"
#include "cloudcore/cloud_provider_api.h"
#include "cloudcore/cloud_service_settings.h"
#include "cloudcore/cloud_token_source.h"

namespace tessarine {

class CloudProviderAPIFactory {
public:
    CloudProviderAPIFactory() = delete;

    // Throws CloudAccessError::notAuthenticated for an empty account
    // identifier, and for Dropbox an empty app key; a provider's empty client
    // identifier shows only at the first token refresh. The clock ages the
    // standard clients' download URLs.
    static std::shared_ptr<CloudProviderAPI> make(CloudProviderKind provider, const std::string& accountID,
                                                  const CloudServiceSettings& settings,
                                                  std::shared_ptr<CloudTokenSource> tokenSource,
                                                  std::shared_ptr<CloudHTTPExecuting> http,
                                                  CloudClock& clock = systemCloudClock());
};

}  // namespace tessarine
