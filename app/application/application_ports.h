#pragma once

// What the windowed application's controller drives, owned elsewhere: the
// volume manager, the windows, and the services of automatic ejection,
// notifications, protection and the cloud accounts. The live bindings are
// WindowedApplication's (windowed_application.h); tests give recording fakes.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/protection/storage_guard_notice_presenter.h"
#include "app/records/restore_snapshot.h"
#include "app/ui/shell/eject_flow.h"
#include "app/volumes/volume_types.h"
#include "engine/interface/policy/storage_url.h"
#include "findersync/volume_sidebar_action_request.h"

namespace tessarine {

// The volume manager as the application's start and quit use it.
class ApplicationVolumes : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual std::vector<MountedVolume> volumes() const = 0;
    virtual std::optional<ImportantNotificationMessage> latestWriteFailure() const = 0;
    // The manager's start, with the start-up clean-up and restore or without.
    virtual void start(bool runStartupTasks) = 0;
    virtual bool isTerminating() const = 0;
    virtual void setTerminating(bool terminating) = 0;
    virtual void appendLog(const std::string& message) = 0;
    // Whether no mount is left running after the manager's wait.
    virtual QCoro::Task<bool> waitUntilIdleBeforeQuit() = 0;
    virtual QCoro::Task<std::vector<MountedStorageRestoreRecord>> collectRestoreOnLaunchRecords(
        std::vector<MountedVolume> volumes) = 0;
    // Without force and without asking; answers what stayed mounted.
    virtual QCoro::Task<std::vector<VolumeEjectFailure>> ejectAllQuietly(std::vector<MountedVolume> volumes) = 0;
    // The interface's eject flow for quitting: the busy-eject alert with
    // "Cancel Quit" and "Force Eject and Quit".
    virtual QCoro::Task<EjectOutcome> ejectForQuit(std::vector<MountedVolume> volumes) = 0;
    // Forgets every saved password and the restore-on-launch snapshot.
    virtual QCoro::Task<> clearRestoreOnLaunchSnapshot() = 0;
    // Throws when the snapshot cannot be stored.
    virtual QCoro::Task<> saveRestoreOnLaunchSnapshot(std::vector<MountedStorageRestoreRecord> records) = 0;
    virtual QCoro::Task<> removeExpiredCloudBootstrapCache() = 0;

Q_SIGNALS:
    void volumesChanged();
    void latestWriteFailureChanged();
};

// The window coordinator as the application's start, URLs and file-manager
// actions use it.
class ApplicationWindows {
public:
    virtual ~ApplicationWindows() = default;

    // True while the start-up waits for the storage setup checklist.
    bool initialSetupCheck = false;

    // Returns once the storage setup checklist is satisfied.
    virtual QCoro::Task<> requireStorageSetup() = 0;
    virtual bool hasSetupWindow() const = 0;
    // Refreshes the checklist of the open setup window.
    virtual void refreshStorageSetup() = 0;
    // Closes the setup window; its waiters get `satisfied`.
    virtual void dismissStorageSetup(bool satisfied) = 0;
    virtual void performSidebarAction(VolumeSidebarActionRequest request) = 0;
    // A mount prompt per storage, opened or brought forward.
    virtual void presentMountPrompt(std::vector<StorageURL> urls) = 0;
    // The mount prompt of one local storage file; reports its own failures.
    virtual void openStorageForMount(StorageURL url) = 0;
    virtual void showPasswordChange(StorageURL url, bool adding) = 0;
    virtual void showStorageLibrary() = 0;
    // The menus' "Open Storage…": the open panel once the setup checklist is
    // satisfied, then the mount prompt of the file chosen.
    virtual void chooseStorageToMount() = 0;
    // Adds the storage to the saved storages: true when added, false when it
    // was there; throws what went wrong.
    virtual QCoro::Task<bool> addToSavedStorages(StorageURL url) = 0;
    // The coordinator's error alert.
    virtual void alert(const QString& message) = 0;
};

// The rest, each empty where this build has no such service.
struct ApplicationHooks {
    // Launch.
    std::function<std::vector<std::string>()> missingEntitlements;
    // Takes the instance lock and keeps it; false when it cannot.
    std::function<bool()> acquireInstanceLock;
    // Hands this launch's request to the running instance; true when it took it.
    std::function<bool()> forwardToRunningInstance;
    // Starts answering the running instance's socket.
    std::function<void()> registerServicesProvider;

    // Start-up.
    std::function<QCoro::Task<>()> ensureFileSystemRegistration;
    std::function<void()> scheduleProtectionRefresh;
    std::function<void()> startProtectionMonitoring;
    std::function<QCoro::Task<>(std::vector<MountedVolume>)> publishSidebarState;
    std::function<void()> startAutomaticEjection;
    std::function<void()> stopAutomaticEjection;
    std::function<QCoro::Task<>()> deliverPendingNotification;

    // Quit.
    // Awaits the automatic ejection in progress, when there is one.
    std::function<QCoro::Task<>()> awaitAutomaticEjection;
    std::function<bool()> systemPowerOffInProgress;
    std::function<void(bool)> setSystemPowerOffInProgress;
    // Throws when the record cannot be stored.
    std::function<QCoro::Task<>(int64_t failedEjectionCount, bool cleanupDidNotFinish)> savePendingLogoutNotification;
    // "StorageQuitCredentialBehavior" and "CloudQuitCredentialBehavior" read as "logOut".
    std::function<bool()> storageQuitLogsOut;
    std::function<bool()> cloudQuitLogsOut;
    std::function<QCoro::Task<>()> googleSignOut;
    std::function<QCoro::Task<>()> removeAllCloudCredentials;
    // Unmounts the cloud drives and forgets their descriptors.
    std::function<QCoro::Task<>()> tearDownCloudDomain;
    // The number of temporary cloud bootstrap cache items removed.
    std::function<QCoro::Task<int64_t>()> removeCloudBootstrapTemporaries;
    // True: the process ends now; false: it goes on.
    std::function<void(bool terminate)> replyToTermination;

    // Opened URLs.
    // Each answers whether it took the URL.
    std::function<bool(const std::string& url)> handleCloudContextAction;
    std::function<bool(const std::string& url)> handleGoogleSignIn;
    // The callback scheme of the cloud authorization waiting for its redirect.
    std::function<std::optional<std::string>()> pendingAuthorizationScheme;
    std::function<void(const std::string& url)> completeAuthorization;

    // File-manager actions.
    // Starts a closed-storage file operation; false when one runs or the
    // application is terminating.
    std::function<bool(StorageFileOperationAction, StorageURL)> beginStorageFileOperation;
    std::function<bool(const std::string& path)> isInCloudSyncFolder;
    // Tells the user that an action this launch was started for was refused.
    std::function<void(const QString& text)> reportRefusedService;
};

}  // namespace tessarine
