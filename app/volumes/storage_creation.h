#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/volumes/volume_types.h"
#include "engine/creation/storage_creation_ownership.h"
#include "engine/creation/tvc_native_file_system.h"
#include "engine/session/storage_creation_control.h"

namespace tessarine {

// Who supervises an exFAT publication copy; a fresh one per creation.
using CreationOwnerFactory = std::function<std::shared_ptr<StorageCreationOwnership>()>;

// The room a new storage needs at `destination` and the room there: free
// space of its folder's file system plus the size of a file it replaces;
// at least 10 MiB (1 MiB for an archive), twice that on exFAT. Throws the
// POSIX error of a folder that cannot be examined. Blocking.
struct CreationSpace {
    uint64_t required = 0;
    uint64_t available = 0;
};
CreationSpace creationSpace(const StorageURL& destination, uint64_t sizeInBytes);

// Creates a new container (or, with size 0, archive) at `destination` and
// closes it: throws StorageCreationError::insufficientSpace before the
// engine is called when there is not room, else the engine's errors
// unchanged. Blocking; never on the main thread.
void performStorageCreation(const StorageURL& destination, uint64_t sizeInBytes, TVCNativeFileSystem fileSystem,
                            const std::optional<TVCAdvancedCreationRequest>& request, const std::string& password,
                            StorageCreationControl* control, bool allowSMBCheckedRename,
                            const CreationOwnerFactory& makeOwner = {});

}  // namespace tessarine
