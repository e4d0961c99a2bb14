#pragma once

// The changes of the four standard providers (create, upload, copy, move,
// delete), on the requester and transport of the standard client that holds it.

#include <memory>

#include "cloudcore/cloud_authorized_requester.h"

namespace tessarine {

class StandardCloudMutationClient {
public:
    StandardCloudMutationClient(CloudProviderKind provider, std::shared_ptr<CloudAuthorizedRequester> authorized,
                                std::shared_ptr<CloudHTTPExecuting> http)
        : provider_(provider), authorized_(std::move(authorized)), http_(std::move(http)) {}

    CloudProviderKind provider() const noexcept { return provider_; }
    const std::shared_ptr<CloudAuthorizedRequester>& authorized() const noexcept { return authorized_; }
    const std::shared_ptr<CloudHTTPExecuting>& http() const noexcept { return http_; }

private:
    const CloudProviderKind provider_;
    const std::shared_ptr<CloudAuthorizedRequester> authorized_;
    const std::shared_ptr<CloudHTTPExecuting> http_;
};

}  // namespace tessarine
