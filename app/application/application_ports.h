#pragma once

// What the windowed application's controller drives, owned elsewhere: the
// volume manager, the windows, and the services of automatic ejection,
// notifications, protection and the cloud accounts. The live implementations
// are WindowedApplication's (windowed_application.h); tests give recording fakes.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <cstdint>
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

// The rest; where this build has no such service, a slot does nothing and
// answers false, none or zero.
class ApplicationHooks {
public:
    virtual ~ApplicationHooks() = default;

    // Launch.
    virtual std::vector<std::string> missingEntitlements() = 0;
    // Takes the instance lock and keeps it; false when it cannot.
    virtual bool acquireInstanceLock() = 0;
    // Hands this launch's request to the running instance; true when it took it.
    virtual bool forwardToRunningInstance() = 0;
    // Starts answering the running instance's socket.
    virtual void registerServicesProvider() = 0;

    // Start-up.
    virtual QCoro::Task<> ensureFileSystemRegistration() = 0;
    virtual void scheduleProtectionRefresh() = 0;
    virtual void startProtectionMonitoring() = 0;
    virtual QCoro::Task<> publishSidebarState(std::vector<MountedVolume> volumes) = 0;
    virtual void startAutomaticEjection() = 0;
    virtual void stopAutomaticEjection() = 0;
    virtual QCoro::Task<> deliverPendingNotification() = 0;

    // Quit.
    // Awaits the automatic ejection in progress, when there is one.
    virtual QCoro::Task<> awaitAutomaticEjection() = 0;
    virtual bool systemPowerOffInProgress() = 0;
    virtual void setSystemPowerOffInProgress(bool inProgress) = 0;
    // Throws when the record cannot be stored.
    virtual QCoro::Task<> savePendingLogoutNotification(int64_t failedEjectionCount, bool cleanupDidNotFinish) = 0;
    // "StorageQuitCredentialBehavior" and "CloudQuitCredentialBehavior" read as "logOut".
    virtual bool storageQuitLogsOut() = 0;
    virtual bool cloudQuitLogsOut() = 0;
    virtual QCoro::Task<> googleSignOut() = 0;
    virtual QCoro::Task<> removeAllCloudCredentials() = 0;
    // Unmounts the cloud drives and forgets their descriptors.
    virtual QCoro::Task<> tearDownCloudDomain() = 0;
    // The number of temporary cloud bootstrap cache items removed.
    virtual QCoro::Task<int64_t> removeCloudBootstrapTemporaries() = 0;
    // True: the process ends now; false: it goes on.
    virtual void replyToTermination(bool terminate) = 0;

    // Opened URLs.
    // Each answers whether it took the URL.
    virtual bool handleCloudContextAction(const std::string& url) = 0;
    virtual bool handleGoogleSignIn(const std::string& url) = 0;
    // The callback scheme of the cloud authorization waiting for its redirect.
    virtual std::optional<std::string> pendingAuthorizationScheme() = 0;
    virtual void completeAuthorization(const std::string& url) = 0;

    // File-manager actions.
    // Starts a closed-storage file operation; false when one runs or the
    // application is terminating.
    virtual bool beginStorageFileOperation(StorageFileOperationAction action, StorageURL url) = 0;
    virtual bool isInCloudSyncFolder(const std::string& path) = 0;
    // Tells the user that an action this launch was started for was refused.
    virtual void reportRefusedService(const QString& text) = 0;
};

}  // namespace tessarine
