#pragma once

// EmptyRestoreRecords: a restore that finds no snapshot, so that a test's
// start-up mounts nothing of the keychain's.

#include "app/volumes/restore_records_neighbour.h"

namespace tessarine::testing {

class EmptyRestoreRecords final : public RestoreRecordsNeighbour {
public:
    std::vector<MountedStorageRestoreRecord> loadRestoreSnapshot() override { return {}; }
    std::optional<SecretText> savedPassword(const MountedStorageRestoreRecord&) override { return std::nullopt; }
    bool cloudAccountMatches(const CloudObjectLocator&) override { return false; }
    void replaceRestoreSnapshot(const std::vector<MountedStorageRestoreRecord>&) override {}
};

}  // namespace tessarine::testing
