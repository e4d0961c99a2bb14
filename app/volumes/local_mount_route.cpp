#include "app/volumes/volume_manager.h"

namespace tessarine {

// Placeholder until the route and completion land: refuses every attempt.
QCoro::Task<MountedVolume> VolumeManager::mountLocalRoute(LocalMountAttempt& attempt) {
    throw MountError::cannotOpen(attempt.displayName, "This build cannot mount storages yet.");
    co_return MountedVolume{};
}

QCoro::Task<> VolumeManager::exitFailedLocalMount(LocalMountAttempt&, std::exception_ptr failure) {
    std::rethrow_exception(failure);
    co_return;
}

}  // namespace tessarine
