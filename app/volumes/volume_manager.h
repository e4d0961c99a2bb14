#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/records/restore_snapshot.h"
#include "app/records/saved_passwords.h"
#include "app/runtime/clock.h"
#include "app/runtime/shared_task.h"
#include "app/volumes/cloud_file_neighbour.h"
#include "app/volumes/creation_owner_neighbour.h"
#include "app/volumes/file_system_neighbour.h"
#include "app/volumes/keychain_records_neighbour.h"
#include "app/volumes/local_mount_attempt.h"
#include "app/volumes/manager_steps_neighbour.h"
#include "app/volumes/mount_error.h"
#include "app/volumes/native_session_neighbour.h"
#include "app/volumes/restore_records_neighbour.h"
#include "app/volumes/volume_manager_native.h"
#include "app/volumes/volume_manager_system.h"
#include "app/volumes/volume_types.h"
#include "platform/defaults/user_defaults.h"

namespace tessarine {

struct CloudAttachOutcome;
struct CloudObjectMount;
class StorageCreationControl;
enum class TVCNativeFileSystem;

// Where the news that a volume went away comes from. The handler runs on the
// main actor with the volume's path, until the returned token is released.
class VolumeUnmountEvents {
public:
    virtual ~VolumeUnmountEvents() = default;
    virtual std::shared_ptr<void> observe(std::function<void(std::string path)> handler) = 0;
};

// The volume manager's neighbours, the objects of other layers it reaches
// (its own steps a test stands in for, restore, the keychain's records, the
// cloud's files, the file system, creation supervisors and the native
// route's sessions). A manager given none of one has its default, which does
// the least its callers rely on; the layers that own them bind the real ones.
struct VolumeManagerNeighbours {
    // The start-up orphan removal and the cloud storage mount; none:
    // LiveManagerSteps.
    std::shared_ptr<ManagerStepsNeighbour> managerSteps;

    // The records of restore on launch; none: KeychainRestoreRecords.
    std::shared_ptr<RestoreRecordsNeighbour> restoreRecords;
    // The keychain's cloud descriptors and record maintenance; none:
    // LiveKeychainRecords.
    std::shared_ptr<KeychainRecordsNeighbour> keychainRecords;

    // The cloud's proxy files, bootstrap cache and storage identities; none:
    // UnboundCloudFiles.
    std::shared_ptr<CloudFileNeighbour> cloudFiles;

    // The installed file-system modules and the owners of image files; none:
    // UnlistedFileSystem.
    std::shared_ptr<FileSystemNeighbour> fileSystem;

    // A fresh supervisor of an exFAT publication copy for each creation;
    // none: NoCreationOwners.
    std::shared_ptr<CreationOwnerNeighbour> creationOwners;

    // The native route's sessions; none: NoNativeSessions.
    std::shared_ptr<NativeSessionNeighbour> nativeSessions;

    // Gives every neighbour left empty its default.
    void fillDefaults();
};

// The one owner of every storage the application has mounted. Lives on the
// main actor; every published field has a change signal, emitted once per
// change.
class VolumeManager : public QObject {
    Q_OBJECT

public:
    using System = VolumeManagerSystem;
    using Neighbours = VolumeManagerNeighbours;
    using NotifyImportantEvent = std::function<void(const ImportantNotificationEvent&)>;

    struct ExtensionStatus {
        enum class Kind { registered, unknown, notRegistered, enabled, disabled };
        Kind kind = Kind::unknown;
        bool elected = false;  // registered only

        static ExtensionStatus registered(bool elected) { return {Kind::registered, elected}; }
        static ExtensionStatus unknown() { return {Kind::unknown, false}; }
        static ExtensionStatus notRegistered() { return {Kind::notRegistered, false}; }
        static ExtensionStatus enabled() { return {Kind::enabled, false}; }
        static ExtensionStatus disabled() { return {Kind::disabled, false}; }
        friend bool operator==(const ExtensionStatus& a, const ExtensionStatus& b) {
            return a.kind == b.kind && (a.kind != Kind::registered || a.elected == b.elected);
        }
    };

    // What the manager needs besides its System: the clock of its timer, the
    // source of unmount news, the neighbours' operations and the user defaults.
    struct Environment {
        Clock* clock = nullptr;  // none: a clock of real time owned by the manager
        std::shared_ptr<VolumeUnmountEvents> unmountEvents;
        Neighbours neighbours;
        std::optional<UserDefaults> defaults;  // none: the standard defaults
    };

    static constexpr int kMountLimit = 4;
    static constexpr std::chrono::milliseconds kPollInterval{3000};
    static constexpr std::chrono::milliseconds kQuitWaitStep{200};
    static constexpr int kQuitWaitSteps = 150;

    VolumeManager(System system, NotifyImportantEvent notifyImportantEvent);
    VolumeManager(System system, NotifyImportantEvent notifyImportantEvent, Environment environment);
    ~VolumeManager() override;

    // Published state.
    const std::vector<MountedVolume>& volumes() const noexcept { return volumes_; }
    const QString& log() const noexcept { return log_; }
    ExtensionStatus extensionStatus() const noexcept { return extensionStatus_; }
    const std::vector<StorageURL>& recentContainers() const noexcept { return recentContainers_; }
    // Sets recentContainers to what the system's recent list holds now.
    void reloadRecentContainers();
    const std::optional<ImportantNotificationMessage>& latestWriteFailure() const noexcept {
        return latestWriteFailure_;
    }
    const std::set<std::string>& mounting() const noexcept { return mounting_; }

    // Other state.
    const System& system() const noexcept { return system_; }
    bool started() const noexcept { return started_; }
    bool isTerminating() const noexcept { return isTerminating_; }
    // Set by the quit path when quitting begins, cleared when it is cancelled.
    void setTerminating(bool terminating) { isTerminating_ = terminating; }
    // Whether the native recovery knows every session an earlier process left;
    // the recovery sets it, and the localReader edition mounts nothing while it is false.
    bool nativeRecoveryInventoryValid() const noexcept { return native_.recoveryInventoryValid; }
    void setNativeRecoveryInventoryValid(bool valid) { native_.recoveryInventoryValid = valid; }
    const std::set<Uuid, UuidLess>& orphanedStorageIdentities() const noexcept { return orphanedStorageIdentities_; }
    // A storage identity whose earlier mount could not be removed: restore
    // leaves it alone for this launch.
    void noteOrphanedStorageIdentity(const Uuid& identity) { orphanedStorageIdentities_.insert(identity); }
    const std::set<CloudProviderKind>& cloudProvidersBeingRemoved() const noexcept {
        return cloudProvidersBeingRemoved_;
    }
    // Protection leases by volume: each copy of a storage file holds its own.
    const std::map<MountedVolumeKey, StorageGuardMountLease>& storageGuardLeases() const noexcept {
        return storageGuardLeases_;
    }
    const std::map<std::string, StorageSourceAccess::Identity>& localSourceClaims() const noexcept {
        return localSourceClaims_;
    }
    bool hasPollTimer() const noexcept { return pollTimer_ != nullptr; }
    bool hasUnmountObserver() const noexcept { return unmountObserver_ != nullptr; }

    // Appends one line "[HH:mm:ss] message" to the log (local time), a line
    // feed before every line but the first; the message alone goes to the
    // system log.
    void appendLog(std::string_view message);
    // Empties the log (the log window's Clear); the system log keeps its lines.
    void clearLog();

    // Whether another mount may start: mounted and mounting together below 4.
    bool canStartAnotherMount() const noexcept;
    // Reserves `key` (a local mount's container path) for one mount attempt;
    // throws mountInProgress (with `displayName`) or mountLimitReached(4).
    void beginMounting(const std::string& key, const std::string& displayName);
    // Gives a key back when its mount attempt ends, whatever the outcome.
    void endMounting(const std::string& key);
    // Records a mounted storage (the mount roads).
    void appendVolume(MountedVolume volume);
    // Removes every entry of that volume (its id and file), never a copy's.
    void removeVolume(const MountedVolume& volume);
    // Keeps the protection lease of a volume (the mount roads).
    void storeGuardLease(const MountedVolume& volume, StorageGuardMountLease lease) {
        storageGuardLeases_[volume.key()] = std::move(lease);
    }
    // Claims a local source file for a mount or a mount in progress.
    void setLocalSourceClaim(const std::string& path, StorageSourceAccess::Identity identity) {
        localSourceClaims_[path] = identity;
    }

    // volume(mountedAt:), volume(forContainerPath:) and volume(forCloudLocator:).
    // The first volume mounted exactly at `path`, or holding an inner volume there.
    std::optional<MountedVolume> volumeMountedAt(const std::string& path) const;
    // The first volume whose container path is `path`, both normalised.
    std::optional<MountedVolume> volumeForContainerPath(const std::string& path) const;
    // The first volume with the locator's provider, account and file.
    std::optional<MountedVolume> volumeForCloudLocator(const CloudObjectLocator& locator) const;

    // Once per manager: the unmount observer, the poll timer, the recent list
    // and the start-up tasks (or only the extension status).
    void start(bool runStartupTasks);
    // Waits for the start-up clean-up, then up to 150 sleeps of 0.2 s for the
    // running mounts; answers whether none is left.
    QCoro::Task<bool> waitUntilIdleBeforeQuit();
    // The running start-up clean-up, when there is one.
    QCoro::Task<> awaitStartupCleanup();
    // The clean-up and then the restore that start(true) began.
    QCoro::Task<> awaitStartupTasks();

    // Creates a new container (size above zero) or archive (zero) at
    // `destination`; see the gate in volume_manager_creation.cpp.
    QCoro::Task<> createStorage(StorageURL destination, std::string password, uint64_t sizeInBytes,
                                std::shared_ptr<StorageCreationControl> control,
                                std::optional<TVCAdvancedCreationRequest> request, TVCNativeFileSystem fileSystem);
    // Changes the permission to write storages on SMB shares
    // (setSMBWritesAllowed over the manager's defaults).
    QCoro::Task<> applySMBWritePolicy(bool allowWrites);
    // Whether a writable storage on an SMB share is mounted: the attached
    // images, then the module mounts scanned off the main actor; errors
    // propagate.
    QCoro::Task<bool> attachedAndModuleMounts();
    // Asks which file-system modules are installed and sets extensionStatus.
    QCoro::Task<> refreshExtensionStatus();
    static std::string fileSystemExtensionStatusText(ExtensionStatus status);

    // Keychain record maintenance.
    QCoro::Task<> purgeStaleHandOverRecords();
    QCoro::Task<> clearRestoreOnLaunchSnapshot();

    // How a failed password check of a file route is reported, first match
    // wins: ntfsWriteUnavailable (writable only), mainVolumePasswordRequired,
    // invalidPassword, else cannotOpen with the error's text.
    static std::exception_ptr translateFilePreflightFailure(const std::exception_ptr& failure, const std::string& name,
                                                            bool readOnly);
    // Records a failed storage open at the file-preflight stage, off the main
    // thread, and waits for the line.
    static QCoro::Task<> recordFilePreflightFailure(std::exception_ptr failure);

    // The file routes: register the storage, then at most three attempts 2 s
    // apart; the registration is withdrawn before every error.
    QCoro::Task<MountedVolume> mountThroughFSClient(LocalMountRouteRequest request);
    QCoro::Task<MountedVolume> mountByAttaching(LocalMountRouteRequest request);
    // Attaches a file as a raw disk image; tool failures show in the status.
    QCoro::Task<RawImageAttachment> attachRawImage(std::string imagePath, bool readOnly, System::Duration timeout);
    // Watches for an attachment of `imagePath` that arrived after its attach
    // timed out: the attachment once it has a mount point, else none (a device
    // without one is detached).
    QCoro::Task<std::optional<RawImageAttachment>> detachLateCloudAttachments(std::string imagePath,
                                                                              Uuid cloudVolumeID);
    // Blocking: stores the credential envelope of a storage unlocked with key
    // files or private keys; the password bytes and the envelope are wiped.
    static void registerLocalMountWithKeyFiles(const std::string& password,
                                               const std::vector<TVCKeyFileCapability>& keyFiles,
                                               const std::vector<TVCKeyFileCapability>& privateKeys,
                                               const Uuid& identifier, const std::string& name);
    // The extension's recent failure lines; none when they cannot be read.
    QCoro::Task<std::vector<std::string>> extensionFailureLines();
    // Those lines joined by blanks, else `fallback`.
    QCoro::Task<std::string> extensionFailureDetail(std::string fallback);
    static bool sameContainerPath(const MountedVolume& a, const MountedVolume& b) {
        return a.containerPath == b.containerPath;
    }
    // Blocking: creates the proxy file of the descriptor's mount and answers
    // its path; throws the creation's error.
    static std::string cloudProxyPath(const CloudMountDescriptor& descriptor);

    // The one mount of a storage file the user can reach: admission, probe,
    // in-use mark, then the route. Throws the attempt's typed error.
    QCoro::Task<MountedVolume> mountLocalStorage(LocalMountRequest request);
    // The second half of a local mount: route choice, dispatch and completion.
    QCoro::Task<MountedVolume> mountLocalRoute(LocalMountAttempt& attempt);
    // The one exit procedure of a failed local mount after the reservation:
    // releases what the attempt holds, restores a mark it changed and throws
    // the error to report (a task cannot carry an exception_ptr as its value).
    QCoro::Task<> exitFailedLocalMount(LocalMountAttempt& attempt, std::exception_ptr failure);

    // The canonical path of a storage file: realpath(3), else the path
    // normalised lexically. Blocks; never on the main actor.
    static std::string resolvedRealPath(const std::string& path);
    static std::string resolvedRealPath(const StorageURL& url) { return resolvedRealPath(url.path()); }

    // Local source claims. Refuses a source that a mounted volume, a claim of
    // a mounted volume or an existing container mount already holds; changes
    // nothing.
    QCoro::Task<> claimLocalSource(StorageSourceAccess source, bool readOnly);
    // Every end of a local mount attempt: the path leaves mounting, and its
    // claim goes unless a mounted volume has the path.
    void finishMountAttempt(const std::string& path);
    // The early check of a ".tvc" file against the mounted storages; takes no claim.
    QCoro::Task<> tvcSourceAccess(StorageURL url, bool readOnly);
    // The error for a request whose storage `volume` already holds.
    MountError alreadyMountedError(const MountedVolume& volume, bool readOnly);
    // Whether a claim's path still belongs to a mount (mounting or mounted).
    bool isSourceClaimLive(const std::string& path) const;

    // In-use mark. Writes this computer's mark into an unmarked container (or
    // over a stale one of its own) and hands the mark written to `written`;
    // answers whether it wrote one.
    QCoro::Task<bool> markSourceInUse(std::string path, std::string displayName, bool readOnly,
                                      std::function<void(const std::string&)> written);
    // Removes the owned mark, or without one this computer's mark; never
    // throws (failures go to the log).
    QCoro::Task<> clearInUseMark(std::string path, bool readOnly, std::optional<std::string> ownedMark);
    // Blocking, never on the main actor: stores the container file's read
    // capability for the extension's reader (localReader edition).
    static void publishReaderFileSource(const StorageURL& url, const Uuid& requestID);
    // Whether a disk image of that file is attached.
    QCoro::Task<bool> isImageAttached(std::string path);
    // The marking of the file route, after its password check took the source
    // again with the route's read-only flag.
    QCoro::Task<> markLocalFileRoute(LocalMountAttempt& attempt, StorageSourceAccess routeSource);

    // Start-up steps owned by later parts of the manager.
    QCoro::Task<std::vector<VolumeEjectFailure>> removeOrphanedVolumes();

    // Restore on launch: mounts the storages of the clean-quit snapshot with
    // their saved passwords, never revealed; writes back the records worth
    // another try and tells the user once how many failed. Never throws.
    QCoro::Task<> restoreOnLaunch();
    // Mounts a storage kept on a cloud drive, read-only, through the
    // neighbours' managerSteps; answers the volume, which it also appended to
    // `volumes`, or throws a MountError. Reveal none: the "RevealAfterMount"
    // setting decides.
    QCoro::Task<MountedVolume> mountCloudObject(CloudObjectLocator locator, std::string password,
                                                std::optional<std::string> itemIdentifier, std::optional<bool> reveal);
    // The manager's own mount of it, through an attached proxy file
    // (app/volumes/cloud).
    QCoro::Task<MountedVolume> mountCloudObjectThroughProxy(CloudObjectLocator locator, std::string password,
                                                            std::optional<std::string> itemIdentifier,
                                                            std::optional<bool> reveal);

    // Cloud provider removal and legacy cloud mounts. Marks the provider as
    // being removed; throws cloudAccountChanging when it already is and
    // mountInProgress while one of its storages is being mounted.
    void beginCloudProviderRemoval(CloudProviderKind provider);
    // Takes the mark out again (the caller of the removal, on every exit).
    void endCloudProviderRemoval(CloudProviderKind provider);
    // Ejects the provider's mounted storages of every account; answers those that stayed.
    QCoro::Task<std::vector<VolumeEjectFailure>> ejectCloudProviderVolumes(CloudProviderKind provider, bool force);
    // Unmounts the legacy mounts of one scheme (all at start-up, else the
    // provider's) and removes their records; true when none selected remains.
    QCoro::Task<bool> removeLegacyCloudNamespaceMounts(std::optional<CloudProviderKind> provider);
    QCoro::Task<bool> removeLegacyCloudObjectMounts(std::optional<CloudProviderKind> provider);
    // Unmounts one legacy mount ("namespace" or "object"); true when it went.
    QCoro::Task<bool> removeLegacyCloudMount(LegacyCloudNamespaceMount mount, std::string kind);

    // Orphan removal (LiveManagerSteps' removeOrphanedVolumes): what
    // an earlier process left attached or mounted goes; what stays busy is
    // answered and its storage identity kept in orphanedStorageIdentities.
    QCoro::Task<std::vector<VolumeEjectFailure>> removeOrphansOfEarlierProcesses();
    QCoro::Task<std::vector<VolumeEjectFailure>> recoverNativeSessions();
    const std::set<std::string>& nativeRecoverySourcePaths() const noexcept { return native_.recoverySourcePaths; }
    void setNativeRecoverySourcePaths(std::set<std::string> paths) { native_.recoverySourcePaths = std::move(paths); }
    const std::map<Uuid, std::shared_ptr<NativeTVCLifecycleLock>, UuidLess>& nativeRecoveryLocks() const noexcept {
        return native_.recoveryLocks;
    }
    void holdNativeRecoveryLock(const Uuid& requestID, std::shared_ptr<NativeTVCLifecycleLock> lock) {
        native_.recoveryLocks[requestID] = std::move(lock);
    }
    // Forgets the lock held for a session and answers it (none when there is
    // none); the caller releases it off the main actor.
    std::shared_ptr<NativeTVCLifecycleLock> takeNativeRecoveryLock(const Uuid& requestID) {
        auto held = native_.recoveryLocks.extract(requestID);
        return held ? std::move(held.mapped()) : nullptr;
    }
    const std::set<std::string>& activeCloudProxyPaths() const noexcept { return activeCloudProxyPaths_; }
    void setActiveCloudProxyPaths(std::set<std::string> paths) { activeCloudProxyPaths_ = std::move(paths); }
    // The identity a volume's saved password is kept under (its native
    // password identifier, a cloud storage's identity, else its ID); also
    // that of a volume left busy.
    Uuid orphanStorageIdentity(const MountedVolume& volume) const;

    // The native sessions and close tasks the manager holds.
    using NativeSession = VolumeManagerNativeRoute::Session;
    const std::map<Uuid, std::shared_ptr<NativeSession>, UuidLess>& nativeSessions() const noexcept {
        return native_.sessions;
    }
    const std::set<Uuid, UuidLess>& nativeClosing() const noexcept { return native_.closing; }
    const std::set<Uuid, UuidLess>& reportedNativeWriteFailures() const noexcept {
        return native_.reportedWriteFailures;
    }
    // Records a native mount: the volume from the session's snapshot, the
    // session and the lease kept under its request identifier, in place of
    // any volume with that id.
    MountedVolume recordNativeVolume(std::shared_ptr<NativeSession> session, std::string containerPath,
                                     std::string baseName, std::optional<StorageGuardMountLease> lease);
    // The base names of native mounts' mount points, by container path: one
    // name per path while it is being mounted or mounted, never two alike.
    const std::map<std::string, std::string>& nativeMountBaseNames() const noexcept { return native_.mountBaseNames; }
    void reserveNativeMountBaseName(const std::string& path, std::string baseName) {
        native_.mountBaseNames[path] = std::move(baseName);
    }
    // Drops the base name of `path` unless a mounted volume has that path.
    void releaseNativeMountBaseName(const std::string& path) {
        if (!volumeForContainerPath(path)) native_.mountBaseNames.erase(path);
    }

    // Eject. Unmounts one volume (a native one through its session), forcing
    // the unmount when the user confirmed it; throws MountError::ejectFailed.
    QCoro::Task<> eject(MountedVolume volume, bool force);
    // Ejects the given volumes (none: all), inner storages first, one at a
    // time; answers those that stayed.
    QCoro::Task<std::vector<VolumeEjectFailure>> ejectAll(std::optional<std::vector<MountedVolume>> volumes,
                                                          bool force);
    // Throws ejectFailed while a storage whose file lies on the volume is
    // mounted or being mounted.
    QCoro::Task<> ensureNoDependentStorages(MountedVolume volume);
    // The volumes with every storage opened from a file on a volume before it.
    QCoro::Task<std::vector<MountedVolume>> sortVolumesForEjection(std::vector<MountedVolume> volumes);
    // The device number of the file system holding the volume's source.
    std::optional<uint64_t> sourceDevice(const MountedVolume& volume) const;
    // The device numbers of the file systems the volume provides.
    QCoro::Task<std::set<uint64_t>> filesystemDevices(MountedVolume volume);
    // Closes a native volume's session through its close coordinator.
    QCoro::Task<> closeNativeSession(MountedVolume volume, bool force);
    // The same, not forced, with the error dropped: answers whether it failed.
    QCoro::Task<bool> closeNativeSessionQuietly(MountedVolume volume);
    // The manager's own close of a native session it holds (the close of
    // native mounting that has none of its own).
    QCoro::Task<> closeHeldNativeSession(bool force, MountedVolume volume, Uuid sessionID);
    // Forgets a finished close coordinator of the session.
    void dropFinishedNativeCloseTask(const std::shared_ptr<NativeTVCCloseCoordinator>& coordinator,
                                     const Uuid& sessionID);
    // Forgets an ejected volume: list entry, image or empty mount point, mark
    // or cloud records, protection lease. Never throws.
    QCoro::Task<> cleanUpAfterEject(MountedVolume volume);

    // External unmounts and the poll. `path` went away outside the app.
    void handleExternalUnmount(const std::string& path);
    // One poll tick; skipped while the previous one still runs.
    QCoro::Task<> pollMountedVolumes();
    // Whether the native session or one of its volumes is gone; throws
    // ESTALE for a volume without a session. `present` answers from one
    // mount-table snapshot when given.
    QCoro::Task<bool> nativeVolumeGone(MountedVolume volume,
                                       std::function<bool(const NativeTVCVolume&)> present = nullptr);
    // Tells the user once per registration about a recorded write failure.
    QCoro::Task<> reportNativeWriteFailure(SectorProbeRegistration registration, std::string name);
    QCoro::Task<> restartNativeLifecycleObservers();

    // The lifecycle owners of native sessions; native mounting keeps them.
    NativeLifecycleTables& nativeLifecycle() noexcept { return native_.lifecycle; }
    const NativeLifecycleTables& nativeLifecycle() const noexcept { return native_.lifecycle; }
    // Starts the session's lifecycle owner when the session requires one and
    // none runs (native mounting's neighbour); throws the start's error.
    QCoro::Task<> ensureNativeLifecycleOwner(Uuid sessionID, std::string recordPath) {
        return neighbours_.nativeSessions->ensureNativeLifecycleOwner(*this, sessionID, std::move(recordPath));
    }

    const UserDefaults& defaults() const noexcept { return *defaults_; }

Q_SIGNALS:
    void volumesChanged();
    void logChanged();
    void extensionStatusChanged();
    void recentContainersChanged();
    void latestWriteFailureChanged();
    void mountingChanged();

private:
    QCoro::Task<> runStartupCleanup();
    QCoro::Task<> startRestoreOnLaunch();
    QCoro::Task<> refreshExtensionStatusAtStartup();

    // The stretches of the local mount before the route.
    QCoro::Task<> admitLocalMount(LocalMountAttempt& attempt);
    QCoro::Task<> retakeSourceAfterReserve(LocalMountAttempt& attempt);
    QCoro::Task<> probeLocalStorage(LocalMountAttempt& attempt);
    QCoro::Task<> verifyArchivePassword(LocalMountAttempt& attempt);
    QCoro::Task<> settleInUseMarkBeforeRoute(LocalMountAttempt& attempt);
    QCoro::Task<> takeOverInUseMark(LocalMountAttempt& attempt);
    QCoro::Task<> revetLocalSource(const LocalMountAttempt& attempt);

    // Fields, in the order the manager's design lists them.
    System system_;
    NotifyImportantEvent notifyImportantEvent_;
    std::vector<MountedVolume> volumes_;
    QString log_;
    ExtensionStatus extensionStatus_;
    std::vector<StorageURL> recentContainers_;
    std::optional<ImportantNotificationMessage> latestWriteFailure_;
    std::set<std::string> mounting_;
    bool started_ = false;
    std::unique_ptr<ClockTimer> pollTimer_;
    bool isTerminating_ = false;
    std::optional<SharedTask<void>> startupCleanupTask_;
    std::optional<SharedTask<void>> startupRestoreTask_;
    std::set<Uuid, UuidLess> orphanedStorageIdentities_;
    std::set<std::string> activeCloudProxyPaths_;
    std::set<CloudProviderKind> cloudProvidersBeingRemoved_;
    std::map<MountedVolumeKey, StorageGuardMountLease> storageGuardLeases_;
    VolumeManagerNativeRoute native_;
    std::map<std::string, StorageSourceAccess::Identity> localSourceClaims_;

    // How the manager reaches its clock, unmount news and neighbours.
    std::unique_ptr<Clock> ownClock_;
    Clock* clock_;
    std::shared_ptr<VolumeUnmountEvents> unmountEvents_;
    std::shared_ptr<void> unmountObserver_;
    Neighbours neighbours_;
    std::optional<UserDefaults> defaults_;

    // The local mount's route, completion and exit.
    QCoro::Task<MountedVolume> runLocalRoute(LocalMountAttempt& attempt);
    QCoro::Task<> checkFileRoutePassword(LocalMountAttempt& attempt);
    QCoro::Task<MountedVolume> dispatchFileRoute(LocalMountAttempt& attempt);
    QCoro::Task<MountedVolume> completeFileRoute(LocalMountAttempt& attempt, MountedVolume volume);
    MountedVolume completeLocalMount(LocalMountAttempt& attempt, MountedVolume volume);
    QCoro::Task<> restorePreviousInUseMark(LocalMountAttempt& attempt);
    QCoro::Task<> registerForRoute(const LocalMountRouteRequest& request);
    // Before another attempt: the registration again and, in the reader
    // edition, the file record, which the last attempt's host claimed.
    QCoro::Task<> registerForRetry(const LocalMountRouteRequest& request);

    // The stretches of the cloud object mount: the checks that end with the
    // mount key taken; the descriptor, token and proxy file (undone before an
    // error); the token's write alone; the attach attempts; the recorded
    // volume; and the clean-up of a mount that gave up, which throws its error.
    QCoro::Task<> prepareCloudObjectMount(CloudObjectMount& mount);
    QCoro::Task<> handOverCloudObjectMount(CloudObjectMount& mount);
    QCoro::Task<> storeCloudMountToken(const CloudObjectMount& mount);
    QCoro::Task<CloudAttachOutcome> attachCloudProxy(CloudObjectMount& mount);
    QCoro::Task<MountedVolume> completeCloudObjectMount(CloudObjectMount& mount, RawImageAttachment attachment);
    QCoro::Task<> stopCloudObjectMount(CloudObjectMount& mount, CloudAttachOutcome outcome);

    // A poll tick is running (ticks never overlap).
    bool polling_ = false;
};

}  // namespace tessarine
