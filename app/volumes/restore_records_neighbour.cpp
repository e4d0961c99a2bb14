/*
 * Passes the restore snapshot and password lookups straight to their stores, keeping no state of
 * its own.
 */
#include "app/volumes/restore_records_neighbour.h"

namespace tessarine {

std::vector<MountedStorageRestoreRecord> KeychainRestoreRecords::loadRestoreSnapshot() {
    return RestoreSnapshotStore::load();
}

std::optional<SecretText> KeychainRestoreRecords::savedPassword(const MountedStorageRestoreRecord& record) {
    return SavedPasswordStore::password(record.passwordIdentifier);
}

// Answering false for every locator means no cloud record ever counts as matching a connected
// account here.
bool KeychainRestoreRecords::cloudAccountMatches(const CloudObjectLocator&) { return false; }

void KeychainRestoreRecords::replaceRestoreSnapshot(const std::vector<MountedStorageRestoreRecord>& records) {
    RestoreSnapshotStore::replace(records);
}

}  // namespace tessarine
