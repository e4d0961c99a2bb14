#pragma once

// The operations of the coordinator's storage operation windows, one record
// for each window's model.

#include <memory>

#include "app/ui/storagekeys/change_storage_password_model.h"
#include "app/ui/storagekeys/storage_header_backup_model.h"
#include "app/ui/storagekeys/storage_header_restore_model.h"
#include "app/ui/storagekeys/storage_hidden_creation_model.h"

namespace tessarine {

struct StorageOperationWindowHooks {
    std::shared_ptr<ChangeStoragePasswordModel::Hooks> password;
    std::shared_ptr<StorageHiddenCreationModel::Hooks> hidden;
    // None without file panels.
    std::shared_ptr<StorageHeaderBackupModel::Hooks> backup;
    std::shared_ptr<StorageHeaderRestoreModel::Hooks> restore;
};

}  // namespace tessarine
