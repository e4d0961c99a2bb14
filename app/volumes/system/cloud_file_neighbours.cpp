#include "app/volumes/system/cloud_file_neighbours.h"

#include "cloudcore/identity/cloud_storage_locator.h"
#include "cloudcore/records/cloud_bootstrap_cache.h"
#include "cloudcore/records/cloud_proxy_files.h"

namespace tessarine {

void bindCloudFileNeighbours(VolumeManagerNeighbours& neighbours) {
    if (!neighbours.removeCloudProxyFile)
        neighbours.removeCloudProxyFile = [](std::string path) { removeCloudProxyFile(path); };
    if (!neighbours.removeStaleCloudProxyFiles)
        neighbours.removeStaleCloudProxyFiles = [](std::set<std::string> keeping) {
            return removeStaleCloudProxyFiles(keeping);
        };
    if (!neighbours.pruneCloudBootstrapCacheLocked)
        neighbours.pruneCloudBootstrapCacheLocked = [](std::chrono::system_clock::time_point now,
                                                       std::chrono::seconds lifetime) {
            return pruneCloudBootstrapCacheLocked(now, std::nullopt, lifetime);
        };
    if (!neighbours.cloudStorageIdentifier)
        neighbours.cloudStorageIdentifier = [](CloudObjectLocator locator) {
            return std::optional<Uuid>(cloudStorageIdentifier(locator));
        };
}

}  // namespace tessarine
