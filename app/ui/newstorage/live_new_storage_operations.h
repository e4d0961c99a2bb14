#pragma once

#include "app/ui/newstorage/new_storage_operations.h"

namespace tessarine {

class SavedStorageLibrary;
class VolumeManager;

// The new-storage model's operations on the running system: the creation and
// the local mount of `manager`, additions to `library` (both outlive the
// operations), the engine's creation metadata, the system's random source and
// the file panels `panels` (none: no panel). A test may answer one member its
// own way.
class LiveNewStorageOperations : public NewStorageOperations {
public:
    LiveNewStorageOperations(VolumeManager& manager, SavedStorageLibrary& library,
                             std::shared_ptr<FilePanelPresenter> panels)
        : manager_(manager), library_(library), panels_(std::move(panels)) {}

    QCoro::Task<> createStorage(StorageURL destination, std::string password, uint64_t sizeInBytes,
                                std::shared_ptr<StorageCreationControl> control,
                                std::optional<TVCAdvancedCreationRequest> request,
                                TVCNativeFileSystem fileSystem) override;
    QCoro::Task<> addToLibrary(StorageURL url, bool supportsTVA) override;
    QCoro::Task<> mountLocalStorage(LocalMountRequest request) override;
    TVCStorageCreationMetadata loadMetadata() override;
    bool randomBytes(void* buffer, std::size_t length) override;
    std::shared_ptr<FilePanelPresenter> panels() override { return panels_; }

private:
    VolumeManager& manager_;
    SavedStorageLibrary& library_;
    std::shared_ptr<FilePanelPresenter> panels_;
};

}  // namespace tessarine
