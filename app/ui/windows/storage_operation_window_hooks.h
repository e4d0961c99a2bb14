#pragma once

// What the coordinator's storage operation windows reach beyond its
// registries: the operations of each window's model, and each window's
// content over the model the coordinator made.

#include <functional>

#include "app/ui/storagekeys/change_storage_password_model.h"
#include "app/ui/storagekeys/storage_header_backup_model.h"
#include "app/ui/storagekeys/storage_header_restore_model.h"
#include "app/ui/storagekeys/storage_hidden_creation_model.h"

class QWidget;

namespace tessarine {

struct StorageOperationWindowHooks {
    ChangeStoragePasswordModel::Hooks password;
    StorageHiddenCreationModel::Hooks hidden;
    StorageHeaderBackupModel::Hooks backup;
    StorageHeaderRestoreModel::Hooks restore;

    // The contents over the model the coordinator made; a content may take
    // its model over (the Qt parent), else the window holds it. None: the
    // window opens empty.
    std::function<QWidget*(ChangeStoragePasswordModel& model)> passwordContent;
    std::function<QWidget*(StorageHiddenCreationModel& model)> hiddenContent;
    std::function<QWidget*(StorageHeaderBackupModel& model)> backupContent;
    std::function<QWidget*(StorageHeaderRestoreModel& model)> restoreContent;
};

}  // namespace tessarine
