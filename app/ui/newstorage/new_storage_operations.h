#pragma once

#include <QCoro/QCoroTask>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/ui/dialogs/file_panel_presenter.h"
#include "app/volumes/local_mount_attempt.h"
#include "app/volumes/volume_types.h"
#include "engine/creation/tvc_native_file_system.h"
#include "engine/creation/tvc_storage_creation_options.h"

namespace tessarine {

class StorageCreationControl;

// What the new-storage model reaches beyond itself. LiveNewStorageOperations
// binds the volume manager's creation and local mount, the storage library,
// the engine's metadata and the system's random source; tests give their own.
class NewStorageOperations {
public:
    virtual ~NewStorageOperations() = default;

    virtual QCoro::Task<> createStorage(StorageURL destination, std::string password, uint64_t sizeInBytes,
                                        std::shared_ptr<StorageCreationControl> control,
                                        std::optional<TVCAdvancedCreationRequest> request,
                                        TVCNativeFileSystem fileSystem) = 0;
    virtual QCoro::Task<> addToLibrary(StorageURL url, bool supportsTVA) = 0;
    virtual QCoro::Task<> mountLocalStorage(LocalMountRequest request) = 0;
    // Blocking; run off the main actor.
    virtual TVCStorageCreationMetadata loadMetadata() = 0;
    // Passwords and salts; false when the source failed. Any thread.
    virtual bool randomBytes(void* buffer, std::size_t length) = 0;
    // None: no panel is shown.
    virtual std::shared_ptr<FilePanelPresenter> panels() = 0;
};

}  // namespace tessarine
