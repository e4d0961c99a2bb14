/*
 * Gathers the live hooks of the storage operation windows into one record, giving the volume
 * manager only to the password hooks.
 */
#include "app/ui/windows/storage_operation_live_hooks.h"

#include "app/ui/dialogs/file_panel_presenter.h"
#include "app/ui/storagekeys/live_storage_header_backup_hooks.h"
#include "app/ui/storagekeys/live_storage_header_restore_hooks.h"
#include "app/ui/storagekeys/live_storage_hidden_creation_hooks.h"
#include "app/ui/storagekeys/live_storage_password_hooks.h"

namespace tessarine {

StorageOperationWindowHooks liveStorageOperationWindowHooks(VolumeManager& manager,
                                                            std::shared_ptr<FilePanelPresenter> panels) {
    StorageOperationWindowHooks hooks;
    hooks.password = std::make_shared<LiveStoragePasswordHooks>(manager);
    hooks.hidden = std::make_shared<LiveStorageHiddenCreationHooks>();
    // Without panels the backup record stays null, so its user must test it first. The object is
    // passed, not the shared_ptr, so no share of ownership is handed over here.
    if (panels) hooks.backup = std::make_shared<LiveStorageHeaderBackupHooks>(*panels);
    hooks.restore = std::make_shared<LiveStorageHeaderRestoreHooks>();
    return hooks;
}

}  // namespace tessarine
