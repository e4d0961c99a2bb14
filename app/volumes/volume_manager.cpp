/*
 * Holds the state of the volume manager (mounted volumes, reservations of running mounts, log,
 * recent containers) and signals its changes. A mount reserves its key with beginMounting and
 * gives it back with endMounting. start connects the unmount events and the poll timer, then
 * launches the clean-up and the restore as shared tasks; the restore and the wait before quitting
 * both let the clean-up finish first.
 */
#include "app/volumes/volume_manager.h"

#include <QPointer>
#include <QTime>

#include "app/runtime/blocking_work.h"
#include "app/runtime/mount_texts.h"
#include "app/runtime/owned_task.h"
#include "platform/log/unified_log.h"

namespace tessarine {
namespace {

constexpr std::string_view kLogSubsystem = "com.ombrix.tessarinemount";
constexpr std::string_view kLogCategory = "VolumeManager";

// A start-up task (the clean-up, the restore) as a task of its own: it never
// fails, and it ends quietly when the manager is gone.
QCoro::Task<> startupTaskBody(TaskOwner<VolumeManager> owner, std::function<QCoro::Task<>(VolumeManager&)> body) {
    try {
        co_await body(owner.get());
    } catch (const OwnerGoneError&) {
    } catch (const std::exception& error) {
        qWarning("a start-up task ended with an error: %s", error.what());
    }
}

}  // namespace

VolumeManager::VolumeManager(System system, NotifyImportantEvent notifyImportantEvent)
    : VolumeManager(std::move(system), std::move(notifyImportantEvent), Environment()) {}

VolumeManager::VolumeManager(System system, NotifyImportantEvent notifyImportantEvent, Environment environment)
    : system_(std::move(system)),
      notifyImportantEvent_(std::move(notifyImportantEvent)),
      clock_(environment.clock),
      unmountEvents_(std::move(environment.unmountEvents)),
      neighbours_(std::move(environment.neighbours)),
      defaults_(std::move(environment.defaults)) {
    // A clock from the environment is only pointed to and must outlive the manager; the fallback
    // is owned by ownClock_.
    if (!clock_) {
        ownClock_ = std::make_unique<LiveClock>();
        clock_ = ownClock_.get();
    }
    if (!defaults_) defaults_.emplace(UserDefaults::standard());
    neighbours_.fillDefaults();
}

VolumeManager::~VolumeManager() {
    // The timer and the observer go first, so that neither calls back while the other members are
    // being destroyed.
    pollTimer_.reset();
    unmountObserver_.reset();
}

void VolumeManager::appendLog(std::string_view message) {
    // Appended in place: a line costs the same however long the log is.
    if (!log_.isEmpty()) log_ += QLatin1Char('\n');
    log_ += QLatin1Char('[');
    log_ += QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
    log_ += QLatin1String("] ");
    // The length is passed along because a string_view need not end in a null character.
    log_ += QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size()));
    Q_EMIT logChanged();
    unifiedLog(kLogSubsystem, kLogCategory, LogLevel::notice, message);
}

void VolumeManager::clearLog() {
    if (log_.isEmpty()) return;
    log_.clear();
    Q_EMIT logChanged();
}

bool VolumeManager::canStartAnotherMount() const noexcept {
    // Reservations count like mounted volumes, so mounts running side by side cannot pass the
    // limit together. A volume listed before its reservation ends counts twice until then.
    return volumes_.size() + mounting_.size() < static_cast<size_t>(kMountLimit);
}

void VolumeManager::beginMounting(const std::string& key, const std::string& displayName) {
    // Tested before the limit, so a repeated key reports mountInProgress even when the limit is
    // reached. A call that throws has reserved nothing: its caller must not call endMounting,
    // which would release the other mount's reservation.
    if (mounting_.contains(key)) throw MountError::mountInProgress(displayName);
    if (!canStartAnotherMount()) throw MountError::mountLimitReached(kMountLimit);
    mounting_.insert(key);
    Q_EMIT mountingChanged();
}

void VolumeManager::endMounting(const std::string& key) {
    // An unknown key is ignored and sends no signal.
    if (mounting_.erase(key) > 0) Q_EMIT mountingChanged();
}

void VolumeManager::appendVolume(MountedVolume volume) {
    volumes_.push_back(std::move(volume));
    Q_EMIT volumesChanged();
}

void VolumeManager::removeVolume(const MountedVolume& volume) {
    // The key is copied first because the argument may refer to an element of volumes_, which the
    // erasing moves or destroys.
    const MountedVolumeKey key = volume.key();
    if (std::erase_if(volumes_, [&](const MountedVolume& listed) { return listed.key() == key; }) > 0) {
        Q_EMIT volumesChanged();
    }
}

std::optional<MountedVolume> VolumeManager::volumeMountedAt(const std::string& path) const {
    for (const MountedVolume& volume : volumes_) {
        if (volume.mountPoint == path) return volume;
        // The mount point of an inner volume also leads to the container's whole entry, returned
        // as a copy.
        for (const NativeTVCVolume& inner : volume.nativeVolumes) {
            if (inner.mountURL.path() == path) return volume;
        }
    }
    return std::nullopt;
}

std::optional<MountedVolume> VolumeManager::volumeForContainerPath(const std::string& path) const {
    // Both sides are normalised, so different spellings of a path can still match.
    const std::string wanted = normalizePath(path);
    for (const MountedVolume& volume : volumes_) {
        if (normalizePath(volume.containerPath) == wanted) return volume;
    }
    return std::nullopt;
}

std::optional<MountedVolume> VolumeManager::volumeForCloudLocator(const CloudObjectLocator& locator) const {
    for (const MountedVolume& volume : volumes_) {
        // Provider, account and file must all agree; volumes without a locator are passed over.
        if (volume.cloudLocator && volume.cloudLocator->provider == locator.provider &&
            volume.cloudLocator->accountID == locator.accountID && volume.cloudLocator->fileID == locator.fileID) {
            return volume;
        }
    }
    return std::nullopt;
}

void VolumeManager::reloadRecentContainers() {
    // Without a record store the list becomes empty, and the signal is sent either way.
    recentContainers_ = system_.records ? system_.records->recentContainers() : std::vector<StorageURL>{};
    Q_EMIT recentContainersChanged();
}

void VolumeManager::start(bool runStartupTasks) {
    // A second call does nothing, even with a different argument.
    if (started_) return;
    started_ = true;

    // The event and timer callbacks hold only this weak pointer and check it before they touch the
    // manager.
    QPointer<VolumeManager> weak(this);
    if (unmountEvents_) {
        unmountObserver_ = unmountEvents_->observe([weak](std::string path) {
            if (!weak) return;
            startOwnedTask(weak.data(), [path](TaskOwner<VolumeManager> owner) -> QCoro::Task<> {
                owner->handleExternalUnmount(path);
                co_return;
            });
        });
    }
    pollTimer_ = clock_->repeating(kPollInterval, [weak] {
        if (!weak) return;
        startOwnedTask(weak.data(),
                       [](TaskOwner<VolumeManager> owner) -> QCoro::Task<> { co_await owner->pollMountedVolumes(); });
    });
    reloadRecentContainers();

    if (runStartupTasks) {
        // The clean-up must be stored before the restore is created: the restore waits on
        // startupCleanupTask_ and would go straight ahead if it were still empty.
        startupCleanupTask_.emplace(startupTaskBody(
            TaskOwner<VolumeManager>(this), [](VolumeManager& manager) { return manager.runStartupCleanup(); }));
        startupRestoreTask_.emplace(startupTaskBody(
            TaskOwner<VolumeManager>(this), [](VolumeManager& manager) { return manager.startRestoreOnLaunch(); }));
    } else {
        startOwnedTask(this, [](TaskOwner<VolumeManager> owner) -> QCoro::Task<> {
            co_await owner->refreshExtensionStatusAtStartup();
        });
    }
}

QCoro::Task<> VolumeManager::awaitStartupCleanup() {
    if (!startupCleanupTask_) co_return;
    // The copy in the coroutine frame keeps the task awaitable even if the manager, and the member
    // with it, goes away during the wait.
    SharedTask<void> cleanup = *startupCleanupTask_;
    co_await cleanup;
}

QCoro::Task<> VolumeManager::awaitStartupTasks() {
    const QPointer<VolumeManager> alive(this);
    co_await awaitStartupCleanup();
    // alive is tested first because startupRestoreTask_ belongs to a manager that may have been
    // destroyed during the wait.
    if (!alive || !startupRestoreTask_) co_return;
    SharedTask<void> restore = *startupRestoreTask_;
    co_await restore;
}

QCoro::Task<> VolumeManager::runStartupCleanup() {
    // Nobody awaits the clean-up once the manager is gone: after each wait it
    // ends quietly instead of touching a destroyed manager.
    const QPointer<VolumeManager> alive(this);
    const bool namespacesRemoved = co_await removeLegacyCloudNamespaceMounts(std::nullopt);
    if (!alive) co_return;
    const bool objectsRemoved = co_await removeLegacyCloudObjectMounts(std::nullopt);
    if (!alive) co_return;
    const std::vector<VolumeEjectFailure> failures = co_await removeOrphanedVolumes();
    if (!alive) co_return;
    for (const VolumeEjectFailure& failure : failures) {
        appendLog("orphaned volume " + failure.volume.name + " remains busy: " + failure.reason);
    }
    // The worker captures the cloud-file neighbour itself, not the manager, so it can finish after
    // the manager is gone.
    auto pruning = [files = neighbours_.cloudFiles] {
        return files->pruneCloudBootstrapCacheLocked(std::chrono::system_clock::now(), std::chrono::seconds(120));
    };
    const int pruned = co_await runBlockingWork(WorkPriority::userInitiated, std::move(pruning));
    if (!alive) co_return;
    if (pruned > 0) appendLog("removed " + std::to_string(pruned) + " expired cloud bootstrap cache item(s)");
    co_await purgeStaleHandOverRecords();
    if (!alive) co_return;
    // A single busy left-over of any of the three kinds is enough for this line.
    if (!failures.empty() || !namespacesRemoved || !objectsRemoved) {
        appendLog("kept File Provider domains because a legacy or orphaned volume remains busy");
    }
}

QCoro::Task<> VolumeManager::startRestoreOnLaunch() {
    const QPointer<VolumeManager> alive(this);
    co_await awaitStartupCleanup();
    // Checked after the wait, since quitting may have begun while the clean-up ran.
    if (!alive || isTerminating_) co_return;
    co_await restoreOnLaunch();
    if (!alive) co_return;
    co_await refreshExtensionStatus();
}

QCoro::Task<> VolumeManager::refreshExtensionStatusAtStartup() { co_await refreshExtensionStatus(); }

QCoro::Task<bool> VolumeManager::waitUntilIdleBeforeQuit() {
    co_await awaitStartupCleanup();
    if (mounting_.empty()) co_return true;
    // Sleeps at least once and at most kQuitWaitSteps times, looking again after each sleep. With
    // 3 steps, mounts that end during the second sleep give true after two; mounts still running
    // after the third give false.
    for (int slept = 1;; ++slept) {
        co_await system_.wait->sleep(kQuitWaitStep);
        if (slept >= kQuitWaitSteps || mounting_.empty()) co_return mounting_.empty();
    }
}

QCoro::Task<std::vector<VolumeEjectFailure>> VolumeManager::removeOrphanedVolumes() {
    co_return co_await neighbours_.managerSteps->removeOrphanedVolumes(*this);
}

}  // namespace tessarine
