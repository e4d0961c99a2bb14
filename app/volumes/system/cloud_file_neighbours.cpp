/*
 * Passes the neighbour interface's calls on to free functions of the cloud code and holds no
 * state; only the question about the sweep is answered here, with a constant.
 */
#include "app/volumes/system/cloud_file_neighbours.h"

#include "cloudcore/identity/cloud_storage_locator.h"
#include "cloudcore/records/cloud_bootstrap_cache.h"
#include "cloudcore/records/cloud_proxy_files.h"

namespace tessarine {

// The qualifier matters: inside the class the bare name finds this member first, and the call
// would recurse without end.
void LiveCloudFileNeighbour::removeCloudProxyFile(std::string path) { tessarine::removeCloudProxyFile(path); }

int LiveCloudFileNeighbour::pruneCloudBootstrapCacheLocked(std::chrono::system_clock::time_point now,
                                                           std::chrono::seconds lifetime) {
    // The optional middle argument stays empty, as this interface gives its callers only the time
    // and the lifetime to choose.
    return tessarine::pruneCloudBootstrapCacheLocked(now, std::nullopt, lifetime);
}

std::optional<Uuid> LiveCloudFileNeighbour::readCloudProxyFile(std::string path) {
    return readCloudProxyFileMountID(path);
}

bool LiveCloudFileNeighbour::hasCloudProxySweep() const { return true; }

std::vector<Uuid> LiveCloudFileNeighbour::removeStaleCloudProxyFiles(std::set<std::string> keeping) {
    return tessarine::removeStaleCloudProxyFiles(keeping);
}

std::optional<Uuid> LiveCloudFileNeighbour::cloudStorageIdentifier(CloudObjectLocator locator) {
    return tessarine::cloudStorageIdentifier(locator);
}

}  // namespace tessarine
