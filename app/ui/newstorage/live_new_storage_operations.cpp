/*
 * Forwards each step of the new-storage sheet to the part of the running system that does it:
 * creation and mounting to the volume manager, saved entries to the library, metadata to the
 * engine, random bytes to the system source. Nothing is checked or caught here, so errors reach
 * the caller unchanged.
 */
#include "app/ui/newstorage/live_new_storage_operations.h"

#include "app/ui/library/saved_storage_library.h"
#include "app/volumes/volume_manager.h"
#include "engine/session/storage_creation_control.h"
#include "platform/random/random_source.h"

namespace tessarine {

QCoro::Task<> LiveNewStorageOperations::createStorage(StorageURL destination, std::string password,
                                                      uint64_t sizeInBytes,
                                                      std::shared_ptr<StorageCreationControl> control,
                                                      std::optional<TVCAdvancedCreationRequest> request,
                                                      TVCNativeFileSystem fileSystem) {
    // Hands back the manager's own task; the arguments are moved into that call, so no frame of
    // this class holds the password.
    return manager_.createStorage(std::move(destination), std::move(password), sizeInBytes, std::move(control),
                                  std::move(request), fileSystem);
}

// Coroutines, so that what they use lives in their frames.
QCoro::Task<> LiveNewStorageOperations::addToLibrary(StorageURL url, bool supportsTVA) {
    co_await library_.add(std::move(url), supportsTVA);
}

QCoro::Task<> LiveNewStorageOperations::mountLocalStorage(LocalMountRequest request) {
    co_await manager_.mountLocalStorage(std::move(request));
}

TVCStorageCreationMetadata LiveNewStorageOperations::loadMetadata() { return TVCStorageCreationMetadata::load(); }

bool LiveNewStorageOperations::randomBytes(void* buffer, std::size_t length) {
    // The namespace qualifier matters: an unqualified call would find this member and recurse
    // without end.
    return tessarine::randomBytes(buffer, length);
}

}  // namespace tessarine
