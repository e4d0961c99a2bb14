/*
 * Serves byte ranges of one cloud file, at the revision its mount record holds, through a provider
 * client. make() builds the token broker and the client, then hands the client to the constructor.
 * Each non-empty read() becomes one client call, and its answer must have the full length asked
 * for. isClosed_ is the only state that changes: close() sets it under the lock and closes the
 * client after letting go, so it need not wait for a read in progress.
 */
#include "fsextension/cloud/cloud_provider_random_access_reader.h"

#include "base/errors/cancellation_error.h"
#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_provider_api_factory.h"
#include "cloudcore/records/cloud_oauth_token_broker.h"

namespace tessarine {

namespace {

void checkLocator(const CloudObjectLocator& locator) {
    if (locator.size == 0 || !locator.revision || locator.revision->empty())
        throw CloudAccessError::remoteObjectChanged();
}

}  // namespace

std::shared_ptr<CloudProviderRandomAccessReader> CloudProviderRandomAccessReader::make(
    const CloudMountDescriptor& descriptor, std::shared_ptr<CloudHTTPExecuting> http,
    const CloudServiceSettings& settings, CloudClock& clock) {
    const CloudObjectLocator& locator = descriptor.locator;
    checkLocator(locator);
    auto broker = std::make_shared<CloudOAuthTokenBroker>(locator.provider, locator.accountID, clock);
    // A copy, so the scope set for this client leaves the caller's settings as they were.
    CloudServiceSettings configured = settings;
    configured.configuration.oneDriveScope = kOneDriveScope;
    auto client = CloudProviderAPIFactory::make(locator.provider, locator.accountID, configured, std::move(broker),
                                                std::move(http), clock);
    return std::make_shared<CloudProviderRandomAccessReader>(locator, std::move(client));
}

CloudProviderRandomAccessReader::CloudProviderRandomAccessReader(const CloudObjectLocator& locator,
                                                                 std::shared_ptr<CloudProviderAPI> client)
    : size_(locator.size),
      fileID_(locator.fileID),
      revision_(locator.revision.value_or("")),
      client_(std::move(client)) {
    // value_or lets the initializers accept an absent revision, so this check decides which error
    // the caller sees.
    checkLocator(locator);
}

CloudBytes CloudProviderRandomAccessReader::read(uint64_t offset, uint64_t length, std::stop_token stop) {
    {
        std::lock_guard lock(stateLock_);
        if (isClosed_) throw CloudAccessError::closed();
    }
    // No request is made for an empty range.
    if (length == 0) return {};
    if (stop.stop_requested()) throw CancellationError();
    CloudBytes data = client_->cloudRead(fileID_, revision_, size_, offset, length, stop);
    if (data.size() != length) throw CloudAccessError::invalidContentRange(std::nullopt);
    return data;
}

void CloudProviderRandomAccessReader::close() {
    {
        std::lock_guard lock(stateLock_);
        if (isClosed_) return;
        isClosed_ = true;
    }
    client_->close();
}

}  // namespace tessarine
