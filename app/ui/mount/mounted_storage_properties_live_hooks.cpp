/*
 * Supplies the hooks through which the properties model reaches the running system. The volume
 * manager is held by a QPointer and checked at each use, so the hooks may outlive it. The
 * storage's identity is taken first, and the snapshot and password work then goes to
 * runBlockingWork with its own copies of what it needs.
 */
#include <QPointer>

#include "app/records/saved_passwords.h"
#include "app/runtime/blocking_work.h"
#include "app/ui/mount/mounted_storage_properties_model.h"
#include "app/volumes/volume_manager.h"

namespace tessarine {
namespace {

QCoro::Task<MountedStoragePropertiesSnapshot> loadLiveSnapshot(MountedVolume volume, Uuid passwordIdentifier) {
    auto load = [volume = std::move(volume), passwordIdentifier] {
        return loadMountedStorageSnapshot(volume, passwordIdentifier);
    };
    co_return co_await runBlockingWork(WorkPriority::userInitiated, std::move(load));
}

// The password is removed before the cloud container is signalled and the sidebar refreshed, so
// both happen after the change.
QCoro::Task<> forgetLivePassword(MountedVolume volume, Uuid passwordIdentifier,
                                 MountedStoragePropertiesModel::LiveServices services) {
    // Forgetting tells the saved-password observers itself.
    auto forget = [passwordIdentifier] { SavedPasswordStore::forget(passwordIdentifier); };
    co_await runBlockingWork(WorkPriority::userInitiated, std::move(forget));
    if (volume.cloudItemIdentifier && services.signalCloudContainer)
        co_await services.signalCloudContainer(*volume.cloudItemIdentifier);
    if (services.refreshSidebar) services.refreshSidebar();
}

QCoro::Task<> revealLiveSource(MountedVolume volume, MountedStoragePropertiesModel::LiveServices services) {
    if (volume.cloudLocator) {
        // A cloud storage never falls back to its container path; the exception reaches whoever
        // awaits the task.
        if (!volume.cloudItemIdentifier || !services.revealCloudItem)
            throw MountedStoragePropertiesError(MountedStoragePropertiesError::Kind::sourceUnavailable);
        co_await services.revealCloudItem(*volume.cloudItemIdentifier);
        co_return;
    }
    services.revealFile(volume.containerPath);
}

}  // namespace

MountedStoragePropertiesModel::Hooks MountedStoragePropertiesModel::liveHooks(VolumeManager& manager,
                                                                              LiveServices services) {
    QPointer<VolumeManager> held(&manager);
    Hooks hooks;
    hooks.load = [held](MountedVolume volume) -> QCoro::Task<MountedStoragePropertiesSnapshot> {
        // The identity is the manager's, taken on the main actor.
        const Uuid identifier = held ? held->orphanStorageIdentity(volume) : volume.id;
        // The identifier has to be taken before the volume is moved away. This lambda is not a
        // coroutine itself, so the task does not depend on its captures.
        return loadLiveSnapshot(std::move(volume), identifier);
    };
    hooks.isMounted = [held](const MountedVolume& volume) {
        // A manager that is gone counts as not mounted, which makes the model finish.
        return held && held->volumeMountedAt(volume.mountPoint).has_value();
    };
    hooks.revealSource = [services](MountedVolume volume) { return revealLiveSource(std::move(volume), services); };
    hooks.revealVolume = [services](const MountedVolume& volume) { services.openFolder(volume.mountPoint); };
    hooks.forgetPassword = [held, services](MountedVolume volume) {
        const Uuid identifier = held ? held->orphanStorageIdentity(volume) : volume.id;
        return forgetLivePassword(std::move(volume), identifier, services);
    };
    hooks.eject = [held, services](MountedVolume volume) -> QCoro::Task<> {
        // The inner lambda captures nothing, so its coroutine does not refer to the temporary
        // closure.
        if (!held) return []() -> QCoro::Task<> { co_return; }();
        return services.ejectInteractively(std::move(volume));
    };
    return hooks;
}

}  // namespace tessarine
