#pragma once

#include <optional>
#include <set>

#include "base/values/uuid.h"
#include "cloudcore/records/cloud_mount_records.h"

namespace tessarine {

// The keychain records the volume manager reads and clears: the cloud-mount
// and legacy namespace descriptors, and the start-up purge and the reset's
// forgetting. Blocking keychain work, never on the main thread.
class KeychainRecordsNeighbour {
public:
    virtual ~KeychainRecordsNeighbour() = default;

    // The descriptor of a legacy cloud namespace mount, none when absent or
    // unusable (the cloud-mount record's reader, which the legacy object
    // mounts use too, is loadCloudMountDescriptor below).
    virtual std::optional<CloudNamespaceDescriptor> loadCloudNamespaceDescriptor(Uuid volumeID) = 0;
    // The orphan removal's: the cloud-mount record of a mount ID.
    virtual std::optional<CloudMountDescriptor> loadCloudMountDescriptor(Uuid mountID) = 0;
    virtual void purgeContainerRegistrations() = 0;
    virtual void removeDetachedCloudMountDescriptors(std::set<Uuid, UuidLess> attached) = 0;
    virtual void forgetAllSavedPasswords() = 0;
};

// The keychain's own records.
class LiveKeychainRecords final : public KeychainRecordsNeighbour {
public:
    std::optional<CloudNamespaceDescriptor> loadCloudNamespaceDescriptor(Uuid volumeID) override;
    std::optional<CloudMountDescriptor> loadCloudMountDescriptor(Uuid mountID) override;
    void purgeContainerRegistrations() override;
    void removeDetachedCloudMountDescriptors(std::set<Uuid, UuidLess> attached) override;
    void forgetAllSavedPasswords() override;
};

}  // namespace tessarine
