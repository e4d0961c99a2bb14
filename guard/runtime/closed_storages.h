#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "guard/capture/captured_storage.h"

namespace tessarine {

// The closed storage files the service keeps flagged while protection is on,
// each captured. Only what its owner could delete is taken: a storage-named
// regular file at its own path (no link on the way), with one link (another
// name could be anybody's file), that no process has open (a file being
// written is left to finish), on a file system that keeps the immutable flag.
// The set is bounded in all and per owner, so that no user can make the
// service hold without bound. Driven on the runtime's queue.
class StorageGuardClosedStorages {
public:
    static constexpr size_t kMaximumStorages = 1024;
    static constexpr size_t kMaximumPerOwner = 256;

    enum class Admission { taken, kept, notStorage, linked, inUse, unprotectable, full, gone };
    struct Checks {
        // For each capture, whether a process holds its file other than
        // through O_PATH (all at once: one look at every process).
        std::function<std::vector<bool>(const std::vector<const StorageGuardCapturedStorage*>&)> held;
        // The file system of the capture is one protection covers.
        std::function<bool(const StorageGuardCapturedStorage&)> covered;
    };
    explicit StorageGuardClosedStorages(Checks checks) : checks_(std::move(checks)) {}

    // Captures and takes the file at each path; answers for each why not otherwise.
    std::vector<Admission> admit(const std::vector<std::string>& paths);
    Admission admit(const std::string& path) { return admit(std::vector<std::string>{path}).front(); }
    // A mounted storage's capture, checked when its lease began: taken as it
    // is (its host has it open), so that its flag stays after the eject.
    Admission adopt(const std::shared_ptr<const StorageGuardCapturedStorage>& captured);
    // Drops the captures whose file left its path (deleted, moved while its
    // flag was off, or a folder above renamed); answers them.
    std::vector<std::shared_ptr<const StorageGuardCapturedStorage>> dropLeft();
    void clear() { held_.clear(); }

    std::vector<std::shared_ptr<const StorageGuardCapturedStorage>> captures() const;
    bool holds(const StorageGuardNodeID& node) const { return held_.contains({node.device, node.inode}); }
    size_t size() const { return held_.size(); }

private:
    struct Held {
        std::shared_ptr<const StorageGuardCapturedStorage> captured;
        uint32_t owner = 0;
    };
    // Everything but the holders; answers the owner when the capture may be taken.
    Admission check(const StorageGuardCapturedStorage& captured, uint32_t& owner) const;
    Admission take(const std::shared_ptr<const StorageGuardCapturedStorage>& captured, uint32_t owner);

    Checks checks_;
    std::map<std::pair<uint64_t, uint64_t>, Held> held_;
};

}  // namespace tessarine
