#pragma once

// UnpurgedKeychainRecords: keychain records whose start-up purge removes no
// registration and no cloud-mount record, so that an orphan test's records
// stay; the rest is answered by the records it wraps, the cloud-mount
// records by the test's own table when it sets one.

#include <functional>
#include <memory>
#include <utility>

#include "app/volumes/keychain_records_neighbour.h"

namespace tessarine::testing {

class UnpurgedKeychainRecords final : public KeychainRecordsNeighbour {
public:
    explicit UnpurgedKeychainRecords(
        std::shared_ptr<KeychainRecordsNeighbour> records = std::make_shared<LiveKeychainRecords>())
        : records_(std::move(records)) {}

    // None: the wrapped records'.
    std::function<std::optional<CloudMountDescriptor>(Uuid mountID)> cloudMountDescriptor;

    std::optional<CloudNamespaceDescriptor> loadCloudNamespaceDescriptor(Uuid volumeID) override {
        return records_->loadCloudNamespaceDescriptor(volumeID);
    }
    std::optional<CloudMountDescriptor> loadCloudMountDescriptor(Uuid mountID) override {
        if (cloudMountDescriptor) return cloudMountDescriptor(mountID);
        return records_->loadCloudMountDescriptor(mountID);
    }
    void purgeContainerRegistrations() override {}
    void removeDetachedCloudMountDescriptors(std::set<Uuid, UuidLess>) override {}
    void forgetAllSavedPasswords() override { records_->forgetAllSavedPasswords(); }

private:
    std::shared_ptr<KeychainRecordsNeighbour> records_;
};

}  // namespace tessarine::testing
