#pragma once

#include <memory>

#include "app/ui/storagekeys/live_key_block_backup_reader.h"
#include "app/ui/storagekeys/storage_header_backup_model.h"

namespace tessarine {

class FilePanelPresenter;

// The backup sheet's operations on the running system: the backup read by
// `reader` and written on the user-initiated pool, and the save panel of
// `panels`, which outlives the hooks.
class LiveStorageHeaderBackupHooks final : public StorageHeaderBackupModel::Hooks {
public:
    explicit LiveStorageHeaderBackupHooks(
        FilePanelPresenter& panels,
        std::shared_ptr<const KeyBlockBackupReader> reader = std::make_shared<LiveKeyBlockBackupReader>())
        : panels_(panels), reader_(std::move(reader)) {}

    QCoro::Task<std::vector<uint8_t>> prepare(StorageURL container, std::string password,
                                              StorageHeaderBackupModel::KeyFiles keyFiles,
                                              StorageHeaderBackupModel::Cancellation cancellation) override;
    QCoro::Task<std::optional<StorageURL>> chooseDestination(StorageURL container, QPointer<QWidget> window) override;
    QCoro::Task<> save(std::span<const uint8_t> bytes, StorageURL destination) override;

private:
    FilePanelPresenter& panels_;
    std::shared_ptr<const KeyBlockBackupReader> reader_;
};

}  // namespace tessarine
