#pragma once

#include "app/volumes/cloud_file_neighbour.h"

namespace tessarine {

// The real proxy files and bootstrap cache of this user (the read and
// removal of one proxy, the sweep of stale proxies and the locked prune of
// the cache) and the identifier of a cloud storage.
class LiveCloudFileNeighbour final : public CloudFileNeighbour {
public:
    void removeCloudProxyFile(std::string path) override;
    int pruneCloudBootstrapCacheLocked(std::chrono::system_clock::time_point now,
                                       std::chrono::seconds lifetime) override;
    std::optional<Uuid> readCloudProxyFile(std::string path) override;
    bool hasCloudProxySweep() const override;
    std::vector<Uuid> removeStaleCloudProxyFiles(std::set<std::string> keeping) override;
    std::optional<Uuid> cloudStorageIdentifier(CloudObjectLocator locator) override;
};

}  // namespace tessarine
