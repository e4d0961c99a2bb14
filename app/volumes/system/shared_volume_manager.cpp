/*
 * Builds the process's volume manager on first use and delivers important events to a replaceable
 * sink. The sink and the setup sit in function-local statics behind one mutex; readers copy them
 * out under the lock and use the copies after releasing it. sharedVolumeManager takes the
 * configured setup, or the live default, and hands its options and environment to
 * makeNativeBoundVolumeManager with notifyImportantEvent as the notifier.
 */
#include "app/volumes/system/shared_volume_manager.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <mutex>

#include "app/protection/transport_guard_volume_operations.h"
#include "app/volumes/system/cloud_file_neighbours.h"
#include "app/volumes/system/guard_creation_owners.h"
#include "app/volumes/system/live_mount_host.h"
#include "app/volumes/system/live_native_session_neighbour.h"

namespace tessarine {
namespace {

std::mutex& sharedLock() {
    static std::mutex lock;
    return lock;
}

ImportantEventSink& sinkSlot() {
    static ImportantEventSink sink;
    return sink;
}

std::shared_ptr<SharedVolumeManagerSetup>& setupSlot() {
    static std::shared_ptr<SharedVolumeManagerSetup> setup;
    return setup;
}

}  // namespace

void setImportantEventSink(ImportantEventSink sink) {
    std::lock_guard<std::mutex> guard(sharedLock());
    sinkSlot() = std::move(sink);
}

void notifyImportantEvent(const ImportantNotificationEvent& event) {
    // Without an application object there is no event loop to queue on, so the event is dropped.
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) return;
    // The event is captured by value because the caller's reference may be gone when the queued
    // call runs. The sink is looked up only then, so one set in the meantime receives the event.
    QMetaObject::invokeMethod(
        application,
        [event] {
            ImportantEventSink sink;
            {
                std::lock_guard<std::mutex> guard(sharedLock());
                sink = sinkSlot();
            }
            if (sink) sink(event);
        },
        Qt::QueuedConnection);
}

LiveSystemOptions LiveVolumeManagerSetup::options() {
    LiveSystemOptions options;
    bindLiveMounts(options);
    options.guard = liveStorageGuardVolumeOperations();
    return options;
}

VolumeManager::Environment LiveVolumeManagerSetup::environment() { return {}; }

void configureSharedVolumeManager(std::shared_ptr<SharedVolumeManagerSetup> setup) {
    std::lock_guard<std::mutex> guard(sharedLock());
    setupSlot() = std::move(setup);
}

std::unique_ptr<VolumeManager> makeNativeBoundVolumeManager(LiveSystemOptions options,
                                                            VolumeManager::NotifyImportantEvent notify,
                                                            VolumeManager::Environment environment,
                                                            std::string ownerExecutable) {
    // This neighbour is replaced even if the caller supplied one; the two below are filled in only
    // when null.
    environment.neighbours.nativeSessions = std::make_shared<LiveNativeSessionNeighbour>(std::move(ownerExecutable));
    if (!environment.neighbours.cloudFiles)
        environment.neighbours.cloudFiles = std::make_shared<LiveCloudFileNeighbour>();
    if (!environment.neighbours.creationOwners)
        environment.neighbours.creationOwners = std::make_shared<GuardCreationOwners>();
    return std::make_unique<VolumeManager>(makeLiveVolumeManagerSystem(std::move(options)), std::move(notify),
                                           std::move(environment));
}

VolumeManager& sharedVolumeManager() {
    // Concurrent first callers wait for this initialiser, so one manager is built.
    static VolumeManager* const shared = [] {
        std::shared_ptr<SharedVolumeManagerSetup> setup;
        {
            // The mutex is not recursive: holding it during options() or environment() would
            // deadlock a setup that installs the event sink.
            std::lock_guard<std::mutex> guard(sharedLock());
            setup = setupSlot();
        }
        if (!setup) setup = std::make_shared<LiveVolumeManagerSetup>();
        LiveSystemOptions options = setup->options();
        // Set after options() returns, so it holds for a custom setup too.
        options.nativeOpenHooksBound = true;
        // Never destroyed: the record outlives every task that may still use it.
        VolumeManager::Environment environment = setup->environment();
        return makeNativeBoundVolumeManager(std::move(options), notifyImportantEvent, std::move(environment)).release();
    }();
    return *shared;
}

}  // namespace tessarine
