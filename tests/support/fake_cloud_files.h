/*
 * Routes a volume manager's cloud file calls to closures held in the test's own object.
 * neighbour() makes a thin adapter that refers to that object and looks at its closures on each
 * call, so a test may set or replace them after handing the adapter out. The object must outlive
 * the adapter and stay where it is, since the adapter would not follow a copy.
 */
#pragma once

// FakeCloudFiles: the volume manager's cloud files neighbour as closures a
// test sets; one left empty answers as UnboundCloudFiles does, and proxy
// files are swept while removeStaleCloudProxyFiles is set.

#include <functional>
#include <memory>

#include "app/volumes/cloud_file_neighbour.h"

namespace tessarine::testing {

class FakeCloudFiles {
public:
    std::function<void(std::string path)> removeCloudProxyFile;
    std::function<int(std::chrono::system_clock::time_point now, std::chrono::seconds lifetime)>
        pruneCloudBootstrapCacheLocked;
    std::function<std::optional<Uuid>(std::string path)> readCloudProxyFile;
    std::function<std::vector<Uuid>(std::set<std::string> keeping)> removeStaleCloudProxyFiles;
    std::function<std::optional<Uuid>(CloudObjectLocator locator)> cloudStorageIdentifier;

    // The neighbour over these closures; it reads them when called.
    std::shared_ptr<CloudFileNeighbour> neighbour() { return std::make_shared<Files>(*this); }

private:
    // Inherits the unbound answers so that an override can fall back on its base when its closure
    // is empty.
    class Files final : public UnboundCloudFiles {
    public:
        explicit Files(FakeCloudFiles& closures) : c_(closures) {}

        void removeCloudProxyFile(std::string path) override {
            // An empty std::function throws when called, so it is tested first; here an unset
            // closure means that nothing is done.
            if (c_.removeCloudProxyFile) c_.removeCloudProxyFile(std::move(path));
        }
        int pruneCloudBootstrapCacheLocked(std::chrono::system_clock::time_point now,
                                           std::chrono::seconds lifetime) override {
            if (!c_.pruneCloudBootstrapCacheLocked)
                return UnboundCloudFiles::pruneCloudBootstrapCacheLocked(now, lifetime);
            return c_.pruneCloudBootstrapCacheLocked(now, lifetime);
        }
        std::optional<Uuid> readCloudProxyFile(std::string path) override {
            if (!c_.readCloudProxyFile) return UnboundCloudFiles::readCloudProxyFile(std::move(path));
            return c_.readCloudProxyFile(std::move(path));
        }
        // Follows the closure itself, so the sweep appears or vanishes as a test sets or clears it
        // between calls.
        bool hasCloudProxySweep() const override { return static_cast<bool>(c_.removeStaleCloudProxyFiles); }
        std::vector<Uuid> removeStaleCloudProxyFiles(std::set<std::string> keeping) override {
            if (!c_.removeStaleCloudProxyFiles)
                return UnboundCloudFiles::removeStaleCloudProxyFiles(std::move(keeping));
            return c_.removeStaleCloudProxyFiles(std::move(keeping));
        }
        std::optional<Uuid> cloudStorageIdentifier(CloudObjectLocator locator) override {
            if (!c_.cloudStorageIdentifier) return UnboundCloudFiles::cloudStorageIdentifier(std::move(locator));
            return c_.cloudStorageIdentifier(std::move(locator));
        }

    private:
        FakeCloudFiles& c_;
    };
};

}  // namespace tessarine::testing
