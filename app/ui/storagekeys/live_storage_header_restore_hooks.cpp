/*
 * Forwards the restore sheet's preparation and preview to the key-block restore operations, adding
 * the engine held here to the preparation; the preview works through the volume manager it is
 * given.
 */
#include "app/ui/storagekeys/live_storage_header_restore_hooks.h"

#include "app/ui/storagekeys/key_block_restore_operations.h"

namespace tessarine {

QCoro::Task<std::shared_ptr<StorageHeaderRestorePreparation>> LiveStorageHeaderRestoreHooks::prepare(
    StorageURL container, std::string password, StorageHeaderRestoreModel::KeyFiles keyFiles,
    TVCKeyFileCapability backup, StorageHeaderRestoreModel::Cancellation cancellation) {
    // The engine is copied while the other arguments are moved, so the hooks can prepare again
    // after an earlier attempt, and a running task keeps its own share.
    return prepareKeyBlockRestore(engine_, std::move(container), std::move(password), std::move(keyFiles),
                                  std::move(backup), std::move(cancellation));
}

QCoro::Task<> LiveStorageHeaderRestoreHooks::previewAndClose(VolumeManager& manager, StorageURL container,
                                                             std::string password,
                                                             StorageHeaderRestoreModel::KeyFiles keyFiles,
                                                             TVCKeyFileCapability backup) {
    return previewKeyBlockRestore(manager, std::move(container), std::move(password), std::move(keyFiles),
                                  std::move(backup));
}

}  // namespace tessarine
