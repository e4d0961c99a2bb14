#include "app/ui/windows/storage_operation_live_hooks.h"

#include "app/ui/dialogs/file_panel_presenter.h"
#include "app/ui/storagekeys/change_storage_password_view.h"
#include "app/ui/storagekeys/key_block_backup_operations.h"
#include "app/ui/storagekeys/storage_header_backup_view.h"
#include "app/ui/storagekeys/storage_hidden_creation_operations.h"
#include "app/ui/storagekeys/storage_password_operations.h"
#include "app/ui/windows/sheet_key_files_editor.h"

namespace tessarine {

StorageOperationWindowHooks liveStorageOperationWindowHooks(VolumeManager& manager,
                                                            std::shared_ptr<FilePanelPresenter> panels) {
    StorageOperationWindowHooks hooks;
    hooks.password = defaultStoragePasswordHooks(manager);
    hooks.hidden = defaultStorageHiddenCreationHooks();
    if (panels) hooks.backup = defaultStorageHeaderBackupHooks(*panels);
    const KeyFilesEditor editKeyFiles = sheetKeyFilesEditor(panels);
    hooks.passwordContent = [editKeyFiles](ChangeStoragePasswordModel& model) -> QWidget* {
        return new ChangeStoragePasswordView(&model, editKeyFiles);
    };
    hooks.backupContent = [editKeyFiles](StorageHeaderBackupModel& model) -> QWidget* {
        return new StorageHeaderBackupView(&model, editKeyFiles);
    };
    return hooks;
}

}  // namespace tessarine
