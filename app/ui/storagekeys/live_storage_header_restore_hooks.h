#pragma once

#include <memory>

#include "app/ui/storagekeys/live_key_block_restore_engine.h"
#include "app/ui/storagekeys/storage_header_restore_model.h"

namespace tessarine {

// The restore sheet's operations on the running system: the preparation
// over `engine` and the preview through the volume manager.
class LiveStorageHeaderRestoreHooks final : public StorageHeaderRestoreModel::Hooks {
public:
    explicit LiveStorageHeaderRestoreHooks(
        std::shared_ptr<const KeyBlockRestoreEngine> engine = std::make_shared<LiveKeyBlockRestoreEngine>())
        : engine_(std::move(engine)) {}

    QCoro::Task<std::shared_ptr<StorageHeaderRestorePreparation>> prepare(
        StorageURL container, std::string password, StorageHeaderRestoreModel::KeyFiles keyFiles,
        TVCKeyFileCapability backup, StorageHeaderRestoreModel::Cancellation cancellation) override;
    QCoro::Task<> previewAndClose(VolumeManager& manager, StorageURL container, std::string password,
                                  StorageHeaderRestoreModel::KeyFiles keyFiles, TVCKeyFileCapability backup) override;

private:
    std::shared_ptr<const KeyBlockRestoreEngine> engine_;
};

}  // namespace tessarine
