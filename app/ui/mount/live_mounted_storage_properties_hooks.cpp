/*
 * Connects the properties model to the volume manager, the saved-password store and the desktop
 * services. Loading and forgetting first settle the password identifier from the manager, then
 * hand plain copies to blocking work, so that work does not touch the manager. Once the manager is
 * gone, the volume's own id serves as identifier.
 */
#include "app/ui/mount/live_mounted_storage_properties_hooks.h"

#include "app/records/saved_passwords.h"
#include "app/runtime/blocking_work.h"

namespace tessarine {

QCoro::Task<> MountedStoragePropertiesModel::LiveServices::revealCloudItem(std::string) { co_return; }

QCoro::Task<> MountedStoragePropertiesModel::LiveServices::signalCloudContainer(std::string) { co_return; }

Uuid LiveMountedStoragePropertiesHooks::passwordIdentifier(const MountedVolume& volume) const {
    return manager_ ? manager_->orphanStorageIdentity(volume) : volume.id;
}

QCoro::Task<MountedStoragePropertiesSnapshot> LiveMountedStoragePropertiesHooks::load(MountedVolume volume) {
    // Taken before `volume` is moved into the closure on the next line; the other order would read
    // a moved-from volume.
    const Uuid identifier = passwordIdentifier(volume);
    auto load = [volume = std::move(volume), identifier] { return loadMountedStorageSnapshot(volume, identifier); };
    co_return co_await runBlockingWork(WorkPriority::userInitiated, std::move(load));
}

// The question is whether something is mounted at this mount point; the volume's id is not
// compared.
bool LiveMountedStoragePropertiesHooks::isMounted(const MountedVolume& volume) {
    return manager_ && manager_->volumeMountedAt(volume.mountPoint).has_value();
}

QCoro::Task<> LiveMountedStoragePropertiesHooks::revealSource(MountedVolume volume) {
    // A local copy keeps the services alive across the wait even if the hooks are destroyed
    // meanwhile.
    const std::shared_ptr<MountedStoragePropertiesModel::LiveServices> services = services_;
    if (volume.cloudLocator) {
        // A cloud volume has no local file to fall back on, so without an item identifier or a
        // cloud item service this throws instead of revealing containerPath.
        if (!volume.cloudItemIdentifier || !services->hasCloudItems())
            throw MountedStoragePropertiesError(MountedStoragePropertiesError::Kind::sourceUnavailable);
        co_await services->revealCloudItem(*volume.cloudItemIdentifier);
        co_return;
    }
    services->revealFile(volume.containerPath);
}

void LiveMountedStoragePropertiesHooks::revealVolume(const MountedVolume& volume) {
    services_->openFolder(volume.mountPoint);
}

QCoro::Task<> LiveMountedStoragePropertiesHooks::forgetPassword(MountedVolume volume) {
    const std::shared_ptr<MountedStoragePropertiesModel::LiveServices> services = services_;
    // Forgetting tells the saved-password observers itself.
    auto forget = [identifier = passwordIdentifier(volume)] { SavedPasswordStore::forget(identifier); };
    co_await runBlockingWork(WorkPriority::userInitiated, std::move(forget));
    // The signal follows the forgetting, so the drive's item is told once the password is really
    // gone. If forgetting throws, neither the signal nor the sidebar refresh happens.
    if (volume.cloudItemIdentifier) co_await services->signalCloudContainer(*volume.cloudItemIdentifier);
    services->refreshSidebar();
}

QCoro::Task<> LiveMountedStoragePropertiesHooks::eject(MountedVolume volume) {
    if (!manager_) co_return;
    co_await services_->ejectInteractively(std::move(volume));
}

}  // namespace tessarine
