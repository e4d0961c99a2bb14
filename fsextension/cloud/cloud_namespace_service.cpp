/*
 * Lists folders and reads file ranges for one account through a provider client. A listing comes
 * from the cache while it is young enough; otherwise its pages are gathered, sorted and stored
 * under a new verifier, in that order, so a failed fetch leaves no trace. Reads bypass the cache
 * and go to the client at the revision the caller names.
 */
#include "fsextension/cloud/cloud_namespace_service.h"

#include <algorithm>
#include <limits>

#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_curl_transport.h"
#include "cloudcore/cloud_provider_api_factory.h"
#include "cloudcore/records/cloud_oauth_token_broker.h"
#include "fsextension/cloud/cloud_provider_random_access_reader.h"
#include "platform/text/localized_standard_order.h"

namespace tessarine {

std::shared_ptr<CloudNamespaceService> CloudNamespaceService::make(const CloudNamespaceDescriptor& descriptor,
                                                                   const CloudServiceSettings& settings,
                                                                   CloudClock& clock) {
    // The broker, the transport and the service all work from the same clock, which the service
    // keeps by reference: it must outlive them.
    auto broker = std::make_shared<CloudOAuthTokenBroker>(descriptor.provider, descriptor.accountID, clock);
    std::shared_ptr<CloudHTTPClient> http =
        makeCloudHTTPClient({.requestTimeout = CloudProviderRandomAccessReader::kRequestTimeout,
                             .resourceTimeout = CloudProviderRandomAccessReader::kResourceTimeout,
                             .extraCAFile = settings.extraCAFile,
                             .clock = &clock});
    // The caller's settings are const and may be shared, so the scope is set on a copy.
    CloudServiceSettings configured = settings;
    configured.configuration.oneDriveScope = CloudProviderRandomAccessReader::kOneDriveScope;
    auto client = CloudProviderAPIFactory::make(descriptor.provider, descriptor.accountID, configured,
                                                std::move(broker), std::move(http), clock);
    return std::make_shared<CloudNamespaceService>(std::move(client), clock);
}

CloudNamespaceService::CloudNamespaceService(std::shared_ptr<CloudProviderAPI> client, CloudClock& clock,
                                             uint64_t lastVerifier)
    : client_(std::move(client)), clock_(clock), nextVerifier_(lastVerifier) {}

CloudNamespaceService::Listing CloudNamespaceService::listing(const std::string& folderID, std::stop_token stop) {
    {
        // The lock ends with this block, before the first page is requested. An entry exactly
        // kListingLifetime old no longer counts as fresh.
        std::lock_guard lock(lock_);
        if (auto cached = cache_.find(folderID);
            cached != cache_.end() && clock_.now() - cached->second.loadedAt < kListingLifetime)
            return cached->second.value;
    }
    std::vector<CloudProviderItem> items;
    std::optional<std::string> cursor;
    // The first request carries no cursor, and a page without one ends the loop. The repeat check
    // below therefore needs its test for a cursor: without it, a folder that fits in one page
    // would compare absent with absent and fail.
    do {
        if (stop.stop_requested()) throw CancellationError();
        CloudProviderItemPage page = client_->cloudItems(folderID, cursor, stop);
        // A server that answers the cursor it was asked with would page forever.
        if (cursor && page.cursor == cursor) throw CloudAccessError::invalidHTTPResponse();
        std::move(page.items.begin(), page.items.end(), std::back_inserter(items));
        cursor = std::move(page.cursor);
    } while (cursor);
    // Each sort key is computed once and paired with its item's index, rather than rebuilt at
    // every comparison. The comparator still looks into items for isFolder, so the items may be
    // moved out only after the sort.
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) keys.emplace_back(localizedStandardSortKey(items[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        if (items[a.second].isFolder != items[b.second].isFolder) return items[a.second].isFolder;
        return a.first < b.first;
    });
    Listing listing;
    listing.items.reserve(items.size());
    for (const auto& key : keys) listing.items.push_back(std::move(items[key.second]));
    std::lock_guard lock(lock_);
    // Advances before use: with the default start of 1, the first fetched listing gets 2. At the
    // largest value it wraps to 1, skipping 0.
    nextVerifier_ = nextVerifier_ == std::numeric_limits<uint64_t>::max() ? 1 : nextVerifier_ + 1;
    listing.verifier = nextVerifier_;
    // The age counts from the end of the fetch, so a slow listing does not enter the cache already
    // partly expired.
    cache_[folderID] = CachedListing{listing, clock_.now()};
    return listing;
}

CloudBytes CloudNamespaceService::read(const std::string& fileID, const std::optional<std::string>& revision,
                                       uint64_t size, uint64_t offset, uint64_t length, std::stop_token stop) {
    // Without a revision there is nothing to pin the bytes to, and ranges read at different times
    // could come from different contents.
    if (!revision || revision->empty()) throw PlatformError::posix(ESTALE);
    return client_->cloudRead(fileID, *revision, size, offset, length, stop);
}

void CloudNamespaceService::close() { client_->close(); }

}  // namespace tessarine
