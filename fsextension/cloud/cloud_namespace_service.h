#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloudcore/cloud_clock.h"
#include "cloudcore/cloud_http_executing.h"
#include "cloudcore/cloud_provider_api.h"
#include "cloudcore/cloud_service_settings.h"
#include "cloudcore/records/cloud_mount_records.h"

namespace tessarine {

// What a cloud namespace volume asks of its account: folder listings kept for
// a short lifetime, each fetched listing with a verifier of its own, and
// reads of file ranges. Shared between threads; the mutex guards only the
// cache and the verifiers and is never held across a provider call, so
// overlapping listings of one folder each fetch and each get a verifier.
class CloudNamespaceService {
public:
    static constexpr double kListingLifetime = 10.0;

    struct Listing {
        // Folders first, then files, each by the localized standard order; stable.
        std::vector<CloudProviderItem> items;
        // Never 0.
        uint64_t verifier = 0;
    };

    // The client of the descriptor's account over its token broker, on a
    // transport of its own. Throws CloudAccessError notAuthenticated when no
    // credential is stored, or the factory's error. Blocking.
    static std::shared_ptr<CloudNamespaceService> make(const CloudNamespaceDescriptor& descriptor,
                                                       const CloudServiceSettings& settings,
                                                       CloudClock& clock = systemCloudClock());

    // `lastVerifier` is the verifier the next fetch advances from.
    CloudNamespaceService(std::shared_ptr<CloudProviderAPI> client, CloudClock& clock, uint64_t lastVerifier = 1);

    // The folder's listing ("/" for the root): the cached one while it is
    // younger than the lifetime, else every page fetched anew. A page error
    // passes unchanged and changes neither cache nor verifier; a page that
    // answers the very cursor it was asked with ends it with
    // CloudAccessError invalidHTTPResponse. Blocking.
    Listing listing(const std::string& folderID, std::stop_token stop);

    // The file's bytes at its listed revision; ESTALE without asking when it
    // has no revision. Blocking.
    CloudBytes read(const std::string& fileID, const std::optional<std::string>& revision, uint64_t size,
                    uint64_t offset, uint64_t length, std::stop_token stop);

    // Closes the client; fresh cache entries are still served.
    void close();

private:
    struct CachedListing {
        Listing value;
        CloudDate loadedAt = 0;
    };

    std::shared_ptr<CloudProviderAPI> client_;
    CloudClock& clock_;
    std::mutex lock_;
    std::map<std::string, CachedListing> cache_;
    uint64_t nextVerifier_;
};

}  // namespace tessarine
