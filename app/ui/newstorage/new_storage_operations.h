#pragma once

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ui/dialogs/file_panel_presenter.h"
#include "app/ui/newstorage/password_generator.h"
#include "app/volumes/local_mount_attempt.h"
#include "app/volumes/volume_types.h"
#include "engine/creation/tvc_native_file_system.h"
#include "engine/creation/tvc_storage_creation_options.h"

namespace tessarine {

class SavedStorageLibrary;
class StorageCreationControl;
class VolumeManager;

// What the new-storage model reaches beyond itself. live() binds the volume
// manager's creation and local mount, the storage library, the engine's
// metadata and the system's random source; tests give their own.
struct NewStorageOperations {
    std::function<QCoro::Task<>(StorageURL destination, std::string password, uint64_t sizeInBytes,
                                std::shared_ptr<StorageCreationControl> control,
                                std::optional<TVCAdvancedCreationRequest> request, TVCNativeFileSystem fileSystem)>
        createStorage;
    std::function<QCoro::Task<>(StorageURL url, bool supportsTVA)> addToLibrary;
    std::function<QCoro::Task<>(LocalMountRequest request)> mountLocalStorage;
    // Blocking; run off the main actor.
    std::function<TVCStorageCreationMetadata()> loadMetadata;
    // Passwords and salts.
    RandomByteSource randomBytes;
    std::shared_ptr<FilePanelPresenter> panels;

    static NewStorageOperations live(VolumeManager& manager, SavedStorageLibrary& library,
                                     std::shared_ptr<FilePanelPresenter> panels);
};

}  // namespace tessarine
