/*
 * Puts the application's volume interface over one shared VolumeManager, and adds the steps that
 * need more than a forwarded call. State stays with the manager: reads ask it anew, and its two
 * change signals are passed on as this object's own. start() starts the manager and then leaves a
 * separate task running that waits for the start-up clean-up before the follow-up work. Ejecting
 * comes in two forms, one that hands its failures back to the caller and one that goes through the
 * busy handling with alerts.
 */
#include "app/application/live_application_volumes.h"

#include "app/volumes/system/live_adapters.h"
#include "app/volumes/volume_manager.h"
#include "cloudcore/identity/cloud_storage_locator.h"

namespace tessarine {

namespace {

// `after` is taken by value, so the coroutine keeps its own copy and does not depend on the object
// that started it. The manager is only referenced and has to outlive the task.
QCoro::Task<> runAfterStartupCleanup(VolumeManager& manager, std::function<QCoro::Task<>()> after) {
    // If the clean-up throws, the exception leaves the coroutine at the await and `after` is not
    // called.
    QCoro::Task<> cleaning = manager.awaitStartupCleanup();
    co_await std::move(cleaning);
    QCoro::Task<> running = after();
    co_await std::move(running);
}

}  // namespace

LiveApplicationVolumes::LiveApplicationVolumes(VolumeManager& manager, AlertPresenter& alerts,
                                               std::function<QCoro::Task<>()> afterStartupCleanup, QObject* parent)
    : ApplicationVolumes(parent),
      manager_(manager),
      alerts_(alerts),
      afterStartupCleanup_(std::move(afterStartupCleanup)) {
    connect(&manager_, &VolumeManager::volumesChanged, this, &ApplicationVolumes::volumesChanged);
    connect(&manager_, &VolumeManager::latestWriteFailureChanged, this, &ApplicationVolumes::latestWriteFailureChanged);
}

std::vector<MountedVolume> LiveApplicationVolumes::volumes() const { return manager_.volumes(); }

std::optional<ImportantNotificationMessage> LiveApplicationVolumes::latestWriteFailure() const {
    return manager_.latestWriteFailure();
}

void LiveApplicationVolumes::start(bool runStartupTasks) {
    // The manager starts first, so that the wait below is asked of a manager that has had its
    // start call. The follow-up work depends only on whether a function was given: with
    // `runStartupTasks` false it is still started.
    manager_.start(runStartupTasks);
    // Runs on by itself; the manager and the work outlive the application's loop.
    if (afterStartupCleanup_) static_cast<void>(runAfterStartupCleanup(manager_, afterStartupCleanup_));
}
bool LiveApplicationVolumes::isTerminating() const { return manager_.isTerminating(); }
void LiveApplicationVolumes::setTerminating(bool terminating) { manager_.setTerminating(terminating); }
void LiveApplicationVolumes::appendLog(const std::string& message) { manager_.appendLog(message); }

QCoro::Task<bool> LiveApplicationVolumes::waitUntilIdleBeforeQuit() {
    co_return co_await manager_.waitUntilIdleBeforeQuit();
}

QCoro::Task<std::vector<MountedStorageRestoreRecord>> LiveApplicationVolumes::collectRestoreOnLaunchRecords(
    std::vector<MountedVolume> volumes) {
    // A cloud storage's saved password is kept under its storage identifier.
    CloudStorageIdentifier identifier = [](const CloudObjectLocator& locator) {
        return std::optional<Uuid>(cloudStorageIdentifier(locator));
    };
    // The namespace is needed here: the bare name would find this member function, which hides the
    // free one.
    QCoro::Task<std::vector<MountedStorageRestoreRecord>> collecting =
        tessarine::collectRestoreOnLaunchRecords(std::move(volumes), std::move(identifier));
    co_return co_await std::move(collecting);
}

QCoro::Task<std::vector<VolumeEjectFailure>> LiveApplicationVolumes::ejectAllQuietly(
    std::vector<MountedVolume> volumes) {
    // Failures reach the caller only as the returned list; no alert presenter is handed on here.
    co_return co_await manager_.ejectAll(std::move(volumes), false);
}

QCoro::Task<EjectOutcome> LiveApplicationVolumes::ejectForQuit(std::vector<MountedVolume> volumes) {
    // The alert presenter goes in by reference and the last service stays default-constructed. The
    // services are then moved into the flow, so they must not be used after the next statement.
    EjectFlowServices services{alerts_, liveMountedStorageProcesses(), {}};
    QCoro::Task<EjectOutcome> ejecting = ejectWithBusyHandling(std::move(volumes), manager_, true, std::move(services));
    co_return co_await std::move(ejecting);
}

QCoro::Task<> LiveApplicationVolumes::clearRestoreOnLaunchSnapshot() {
    co_await manager_.clearRestoreOnLaunchSnapshot();
}

QCoro::Task<> LiveApplicationVolumes::saveRestoreOnLaunchSnapshot(std::vector<MountedStorageRestoreRecord> records) {
    co_await tessarine::saveRestoreOnLaunchSnapshot(std::move(records));
}

// This build keeps no cloud bootstrap cache.
QCoro::Task<> LiveApplicationVolumes::removeExpiredCloudBootstrapCache() { co_return; }

}  // namespace tessarine
