/*
 * Builds the set of operations a new-storage model calls, each one a small callable that forwards
 * to the volume manager, the library, the metadata loader or the random source. Building it starts
 * nothing: work begins when an operation is called. The manager and the library are captured by
 * reference, so both must outlive the returned object and the copies made of it.
 */
#include "app/ui/newstorage/new_storage_operations.h"

#include "app/ui/library/saved_storage_library.h"
#include "app/volumes/volume_manager.h"
#include "engine/session/storage_creation_control.h"

namespace tessarine {
namespace {

// Coroutines of their own, so that what they use lives in their frames.
QCoro::Task<> addToLibrary(SavedStorageLibrary& library, StorageURL url, bool supportsTVA) {
    co_await library.add(std::move(url), supportsTVA);
}

// Awaits the mount and drops whatever it yields, so the caller sees only completion or an
// exception.
QCoro::Task<> mountIgnoringVolume(VolumeManager& manager, LocalMountRequest request) {
    co_await manager.mountLocalStorage(std::move(request));
}

}  // namespace

NewStorageOperations NewStorageOperations::live(VolumeManager& manager, SavedStorageLibrary& library,
                                                std::shared_ptr<FilePanelPresenter> panels) {
    NewStorageOperations operations;
    operations.createStorage = [&manager](StorageURL destination, std::string password, uint64_t sizeInBytes,
                                          std::shared_ptr<StorageCreationControl> control,
                                          std::optional<TVCAdvancedCreationRequest> request,
                                          TVCNativeFileSystem fileSystem) {
        return manager.createStorage(std::move(destination), std::move(password), sizeInBytes, std::move(control),
                                     std::move(request), fileSystem);
    };
    operations.addToLibrary = [&library](StorageURL url, bool supportsTVA) {
        // Qualified, because inside this class the plain name finds the class's own member before
        // the free coroutine.
        return tessarine::addToLibrary(library, std::move(url), supportsTVA);
    };
    // A plain lambda that returns a coroutine's task: the request moves into that coroutine's
    // frame, and nothing in the task depends on the closure staying alive.
    operations.mountLocalStorage = [&manager](LocalMountRequest request) {
        return mountIgnoringVolume(manager, std::move(request));
    };
    operations.loadMetadata = [] { return TVCStorageCreationMetadata::load(); };
    operations.randomBytes = systemRandomByteSource();
    operations.panels = std::move(panels);
    return operations;
}

}  // namespace tessarine
