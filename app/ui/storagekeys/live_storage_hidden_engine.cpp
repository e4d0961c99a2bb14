/*
 * Carries out the hidden-part work by static calls on TVCHiddenCreationInfo, and mounts through
 * the volume manager. Inspecting and creating block until the engine returns, while mounting gives
 * a task to await.
 */
#include "app/ui/storagekeys/live_storage_hidden_engine.h"

#include "app/volumes/volume_manager.h"

namespace tessarine {
namespace {

// A coroutine of its own, so that the request lives in its frame.
QCoro::Task<> mountIgnoringVolume(VolumeManager& manager, LocalMountRequest request) {
    // The co_await drops whatever the mount yields, which makes this a task without a value; a
    // failed mount still throws to the awaiting caller.
    co_await manager.mountLocalStorage(std::move(request));
}

}  // namespace

TVCHiddenCreationInfo LiveStorageHiddenEngine::inspect(int fd, const TVCCredential& main,
                                                       std::span<const TVCCredential> protecting,
                                                       const TVCSectorOpenCancellation* cancellation) const {
    return TVCHiddenCreationInfo::inspect(fd, main, protecting, cancellation);
}

void LiveStorageHiddenEngine::create(int fd, const TVCCredential& main, const TVCCredential& added,
                                     std::span<const TVCCredential> protecting, uint64_t size,
                                     TVCNativeFileSystem fileSystem, std::span<const int32_t> publicKeys) const {
    TVCHiddenCreationInfo::create(fd, main, added, protecting, size, fileSystem, publicKeys);
}

QCoro::Task<> LiveStorageHiddenEngine::mount(VolumeManager& manager, LocalMountRequest request) const {
    // `request` moves into the helper's parameter before this returns, so the task needs nothing
    // of this engine object.
    return mountIgnoringVolume(manager, std::move(request));
}

}  // namespace tessarine
