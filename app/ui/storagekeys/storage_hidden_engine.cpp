/*
 * Wires the live engine: inspecting and creating call TVCHiddenCreationInfo directly on the
 * caller's thread, and mounting returns a task that awaits the volume manager.
 */
#include "app/ui/storagekeys/storage_hidden_engine.h"

#include "app/volumes/volume_manager.h"

namespace tessarine {
namespace {

// A coroutine of its own, so that the request lives in its frame.
QCoro::Task<> mountIgnoringVolume(VolumeManager& manager, LocalMountRequest request) {
    // The result is dropped, while an exception still reaches whoever awaits this task. The
    // manager is held by reference and must outlive it.
    co_await manager.mountLocalStorage(std::move(request));
}

}  // namespace

StorageHiddenEngine StorageHiddenEngine::live() {
    StorageHiddenEngine engine;
    engine.inspect = [](int fd, const TVCCredential& main, std::span<const TVCCredential> protecting,
                        const TVCSectorOpenCancellation* cancellation) {
        return TVCHiddenCreationInfo::inspect(fd, main, protecting, cancellation);
    };
    engine.create = [](int fd, const TVCCredential& main, const TVCCredential& added,
                       std::span<const TVCCredential> protecting, uint64_t size, TVCNativeFileSystem fileSystem,
                       std::span<const int32_t> publicKeys) {
        // Takes no cancellation object, unlike inspect, so a creation once begun cannot be stopped
        // through this call.
        TVCHiddenCreationInfo::create(fd, main, added, protecting, size, fileSystem, publicKeys);
    };
    engine.mount = [](VolumeManager& manager, LocalMountRequest request) {
        return mountIgnoringVolume(manager, std::move(request));
    };
    return engine;
}

}  // namespace tessarine
