/*
 * Forwards the backup sheet's operations to the functions that read a key-block backup, choose its
 * destination and write it, adding the reader and the panel presenter held here. The methods are
 * not coroutines themselves: each hands back the task of the function it calls.
 */
#include "app/ui/storagekeys/live_storage_header_backup_hooks.h"

namespace tessarine {

QCoro::Task<std::vector<uint8_t>> LiveStorageHeaderBackupHooks::prepare(
    StorageURL container, std::string password, StorageHeaderBackupModel::KeyFiles keyFiles,
    StorageHeaderBackupModel::Cancellation cancellation) {
    return readKeyBlockBackup(std::move(container), std::move(password), std::move(keyFiles), std::move(cancellation),
                              reader_);
}

QCoro::Task<std::optional<StorageURL>> LiveStorageHeaderBackupHooks::chooseDestination(StorageURL container,
                                                                                       QPointer<QWidget> window) {
    return chooseKeyBlockBackupDestination(panels_, std::move(container), std::move(window));
}

QCoro::Task<> LiveStorageHeaderBackupHooks::save(std::span<const uint8_t> bytes, StorageURL destination) {
    return writeKeyBlockBackup(bytes, std::move(destination));
}

}  // namespace tessarine
