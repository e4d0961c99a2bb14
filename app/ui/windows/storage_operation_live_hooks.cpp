#include "app/ui/windows/storage_operation_live_hooks.h"

#include "app/ui/dialogs/file_panel_presenter.h"
#include "app/ui/storagekeys/change_storage_password_view.h"
#include "app/ui/storagekeys/key_block_backup_operations.h"
#include "app/ui/storagekeys/key_block_restore_operations.h"
#include "app/ui/storagekeys/storage_header_backup_view.h"
#include "app/ui/storagekeys/storage_header_restore_view.h"
#include "app/ui/storagekeys/storage_hidden_creation_operations.h"
#include "app/ui/storagekeys/storage_hidden_creation_view.h"
#include "app/ui/storagekeys/storage_password_operations.h"
#include "app/ui/windows/sheet_key_files_editor.h"
#include "app/ui/windows/sheet_open_panel.h"

namespace tessarine {

StorageOperationWindowHooks liveStorageOperationWindowHooks(VolumeManager& manager,
                                                            std::shared_ptr<FilePanelPresenter> panels) {
    StorageOperationWindowHooks hooks;
    hooks.password = defaultStoragePasswordHooks(manager);
    hooks.hidden = defaultStorageHiddenCreationHooks();
    if (panels) hooks.backup = defaultStorageHeaderBackupHooks(*panels);
    hooks.restore = defaultStorageHeaderRestoreHooks();
    const KeyFileListEditing editKeyFiles = sheetKeyFilesEditor(panels);
    // Without panels a sheet's choose buttons do nothing.
    hooks.passwordContent = [editKeyFiles, panels](ChangeStoragePasswordModel& model) -> QWidget* {
        if (panels) model.openPanel = sheetOpenPanel<ChangeStoragePasswordModel::PanelAnswer>(panels);
        return new ChangeStoragePasswordView(&model, editKeyFiles);
    };
    hooks.hiddenContent = [editKeyFiles, panels](StorageHiddenCreationModel& model) -> QWidget* {
        if (panels) model.openPanel = sheetOpenPanel<StorageHiddenCreationModel::PanelAnswer>(panels);
        return new StorageHiddenCreationView(model, editKeyFiles);
    };
    hooks.backupContent = [editKeyFiles](StorageHeaderBackupModel& model) -> QWidget* {
        return new StorageHeaderBackupView(&model, editKeyFiles);
    };
    hooks.restoreContent = [editKeyFiles, panels](StorageHeaderRestoreModel& model) -> QWidget* {
        if (panels) model.openPanel = defaultKeyBlockRestoreOpenPanel(*panels);
        return new StorageHeaderRestoreView(&model, editKeyFiles);
    };
    return hooks;
}

}  // namespace tessarine
