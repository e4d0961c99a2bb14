#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/volumes/volume_types.h"

namespace tessarine {

// The cloud's files as the volume manager reaches them: this user's proxy
// files, the bootstrap cache and a cloud storage's identity. Every member is
// blocking, never on the main thread, but cloudStorageIdentifier.
class CloudFileNeighbour {
public:
    virtual ~CloudFileNeighbour() = default;

    // Removes a cloud storage's proxy file; the outcome is ignored.
    virtual void removeCloudProxyFile(std::string path) = 0;
    // The number of expired items removed from the cloud bootstrap cache.
    virtual int pruneCloudBootstrapCacheLocked(std::chrono::system_clock::time_point now,
                                               std::chrono::seconds lifetime) = 0;
    // The orphan removal's: a proxy file's mount ID, whether proxy files are
    // swept, the sweep of those outside `keeping` (answers the mount IDs they
    // held), and a cloud storage's identity.
    virtual std::optional<Uuid> readCloudProxyFile(std::string path) = 0;
    virtual bool hasCloudProxySweep() const = 0;
    virtual std::vector<Uuid> removeStaleCloudProxyFiles(std::set<std::string> keeping) = 0;
    virtual std::optional<Uuid> cloudStorageIdentifier(CloudObjectLocator locator) = 0;
};

// The cloud files until the cloud layer binds its own: proxy files are read
// as the library reads them, but none is removed or swept, nothing is pruned
// and no cloud storage's identity is known.
class UnboundCloudFiles : public CloudFileNeighbour {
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
