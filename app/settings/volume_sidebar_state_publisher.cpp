/*
 * Turns mounted volumes into a sidebar snapshot and stores it without blocking the main thread. A
 * publication first makes sure there is an authorization token, then builds the storages on a
 * worker, then queues the write and waits for it. The generation counter, raised at the start of
 * each call, lets an overtaken publication end before its write. The token is settled once and
 * shared by later publications.
 */
#include "app/settings/volume_sidebar_state_publisher.h"

#include <QPointer>
#include <future>

#include "app/records/saved_passwords.h"
#include "app/runtime/blocking_work.h"
#include "app/runtime/owned_task.h"
#include "app/volumes/volume_manager.h"
#include "findersync/volume_sidebar_store.h"
#include "platform/random/random_uuid.h"

namespace tessarine {

VolumeSidebarStatePublisher::VolumeSidebarStatePublisher(PasswordIdentity identity, HasSavedPassword hasSavedPassword,
                                                         QObject* parent)
    : QObject(parent),
      identity_(std::move(identity)),
      hasSavedPassword_(std::move(hasSavedPassword)),
      writes_(std::make_shared<SerialQueue>("com.ombrix.tessarinemount.volume-sidebar")) {}

namespace {

VolumeSidebarSnapshot::Storage sidebarStorage(const MountedVolume& volume,
                                              const VolumeSidebarStatePublisher::PasswordIdentity& identity,
                                              const VolumeSidebarStatePublisher::HasSavedPassword& hasSavedPassword) {
    VolumeSidebarSnapshot::Storage storage;
    storage.mountPoint = volume.mountPoint;
    // A keychain failure or an unreadable record only means "no saved password".
    try {
        // The identity lookup is inside the try too, so its failure also reads as no saved
        // password.
        storage.hasSavedPassword = hasSavedPassword(identity(volume));
    } catch (...) {
        storage.hasSavedPassword = false;
    }
    if (!volume.nativeVolumes.empty()) {
        storage.nativeDevice = volume.nativeVolumes.front().device;
        // Set only here, so a volume without inner volumes has no list at all instead of an empty
        // one. With two inner volumes, nativeDevice is the first one's device and the list holds
        // both in order.
        storage.nativeMounts.emplace();
        for (const NativeTVCVolume& inner : volume.nativeVolumes)
            storage.nativeMounts->push_back({inner.mountURL.path(), inner.device});
    }
    return storage;
}

std::vector<VolumeSidebarSnapshot::Storage> sidebarStorages(
    const std::vector<MountedVolume>& volumes, const VolumeSidebarStatePublisher::PasswordIdentity& identity,
    const VolumeSidebarStatePublisher::HasSavedPassword& hasSavedPassword) {
    std::vector<VolumeSidebarSnapshot::Storage> storages;
    for (const MountedVolume& volume : volumes)
        if (!volume.nativeSessionID || !volume.nativeVolumes.empty())
            storages.push_back(sidebarStorage(volume, identity, hasSavedPassword));
    return storages;
}

}  // namespace

VolumeSidebarStatePublisher& VolumeSidebarStatePublisher::shared(VolumeManager& manager) {
    // Only the first call's manager is bound; later calls get the same object whatever they pass.
    // It is never deleted, so no destructor runs at exit.
    static VolumeSidebarStatePublisher* publisher = new VolumeSidebarStatePublisher(
        [held = QPointer<VolumeManager>(&manager)](const MountedVolume& volume) {
            // The pointer turns null when the manager is destroyed; the volume's own id then
            // serves as the identity.
            return held ? held->orphanStorageIdentity(volume) : volume.id;
        },
        [](const Uuid& identifier) { return SavedPasswordStore::hasPassword(identifier); });
    return *publisher;
}

VolumeSidebarSnapshot::Storage VolumeSidebarStatePublisher::makeSidebarStorage(const MountedVolume& volume) const {
    return sidebarStorage(volume, identity_, hasSavedPassword_);
}

std::vector<VolumeSidebarSnapshot::Storage> VolumeSidebarStatePublisher::makeSidebarStorages(
    const std::vector<MountedVolume>& volumes) const {
    return sidebarStorages(volumes, identity_, hasSavedPassword_);
}

QCoro::Task<> VolumeSidebarStatePublisher::publish(std::vector<MountedVolume> volumes) {
    // Taken before the first suspension, so the order of the calls decides which publication is
    // the newest.
    const int64_t generation = ++generation_;
    if (!authorizationToken_) {
        auto read = [] { return readVolumeSidebarSnapshot(); };
        const std::optional<VolumeSidebarSnapshot> stored = co_await runBlockingWork(WorkPriority::userInitiated, read);
        // Another publication may have chosen one meanwhile.
        if (!authorizationToken_) authorizationToken_ = stored ? stored->authorizationToken : randomUuid();
    }
    const Uuid token = *authorizationToken_;
    // The closure owns the volumes and copies of both functions, so the worker does not reach into
    // this object.
    auto build = [volumes = std::move(volumes), identity = identity_, has = hasSavedPassword_] {
        return sidebarStorages(volumes, identity, has);
    };
    std::vector<VolumeSidebarSnapshot::Storage> storages =
        co_await runBlockingWork(WorkPriority::userInitiated, std::move(build));
    // If A takes generation 1 and B takes 2 while A builds, A finds 1 against 2 and ends. A's
    // caller then resumes without waiting for B's write.
    if (generation != generation_) co_return;

    // Queued from this thread in publication order, so the writes keep it.
    VolumeSidebarSnapshot snapshot;
    snapshot.authorizationToken = token;
    snapshot.storages = std::move(storages);
    // A promise cannot be copied; behind a shared pointer it leaves the closure copyable and can
    // be set from a closure that is not mutable.
    auto written = std::make_shared<std::promise<void>>();
    std::shared_future<void> done = written->get_future().share();
    writes_->async([snapshot = std::move(snapshot), written] {
        try {
            writeVolumeSidebarSnapshot(snapshot);
        } catch (...) {
        }
        // Set after a failed write as well, so the waiter learns that the write has ended, not
        // whether it succeeded.
        written->set_value();
    });
    // The blocking wait goes to a worker, which keeps the main thread's event loop free.
    auto wait = [done] { done.wait(); };
    co_await runBlockingWork(WorkPriority::userInitiated, wait);
}

QCoro::Task<> publishVolumeSidebarState(VolumeManager& manager, std::vector<MountedVolume> volumes) {
    QCoro::Task<> publishing = VolumeSidebarStatePublisher::shared(manager).publish(std::move(volumes));
    co_await std::move(publishing);
}

void refreshVolumeSidebarState(VolumeManager& manager) {
    // The task takes the manager's list when its body runs, and the caller gets nothing to await.
    startOwnedTask(&manager, [](TaskOwner<VolumeManager> owner) -> QCoro::Task<> {
        QCoro::Task<> publishing = publishVolumeSidebarState(owner.get(), owner->volumes());
        co_await std::move(publishing);
    });
}

}  // namespace tessarine
