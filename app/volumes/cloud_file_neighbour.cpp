/*
 * Lets the volume manager run with no cloud layer bound: reading a proxy's mount ID is passed to
 * the library, and the other members answer with fixed, empty results.
 */
#include "app/volumes/cloud_file_neighbour.h"

#include "cloudcore/records/cloud_proxy_files.h"

namespace tessarine {

void UnboundCloudFiles::removeCloudProxyFile(std::string) {}

int UnboundCloudFiles::pruneCloudBootstrapCacheLocked(std::chrono::system_clock::time_point, std::chrono::seconds) {
    return 0;
}

std::optional<Uuid> UnboundCloudFiles::readCloudProxyFile(std::string path) { return readCloudProxyFileMountID(path); }

bool UnboundCloudFiles::hasCloudProxySweep() const { return false; }

std::vector<Uuid> UnboundCloudFiles::removeStaleCloudProxyFiles(std::set<std::string>) { return {}; }

// With no identity, the check for orphaned storages in prepareCloudObjectMount is skipped and the
// mount goes on.
std::optional<Uuid> UnboundCloudFiles::cloudStorageIdentifier(CloudObjectLocator) { return std::nullopt; }

}  // namespace tessarine
