#pragma once

#include <optional>
#include <vector>

#include "app/records/restore_snapshot.h"
#include "app/records/saved_passwords.h"
#include "app/volumes/volume_types.h"

namespace tessarine {

// The records restore on launch reads and writes. Blocking keychain work,
// never on the main thread.
class RestoreRecordsNeighbour {
public:
    virtual ~RestoreRecordsNeighbour() = default;

    // The clean-quit snapshot in stored order, the saved password a record
    // names, whether the provider's stored account is the locator's, and the
    // snapshot written back (an empty list deletes it; a failed write throws).
    virtual std::vector<MountedStorageRestoreRecord> loadRestoreSnapshot() = 0;
    virtual std::optional<SecretText> savedPassword(const MountedStorageRestoreRecord& record) = 0;
    virtual bool cloudAccountMatches(const CloudObjectLocator& locator) = 0;
    virtual void replaceRestoreSnapshot(const std::vector<MountedStorageRestoreRecord>& records) = 0;
};

// The keychain's snapshot and saved passwords, and no connected cloud
// account until the cloud layer binds its own.
class KeychainRestoreRecords final : public RestoreRecordsNeighbour {
public:
    std::vector<MountedStorageRestoreRecord> loadRestoreSnapshot() override;
    std::optional<SecretText> savedPassword(const MountedStorageRestoreRecord& record) override;
    bool cloudAccountMatches(const CloudObjectLocator& locator) override;
    void replaceRestoreSnapshot(const std::vector<MountedStorageRestoreRecord>& records) override;
};

}  // namespace tessarine
