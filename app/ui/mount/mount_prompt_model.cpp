/*
 * Drives the prompt that opens one storage, local or in the cloud. checkSourceAccess() vets a
 * local source for the chosen read-only mode, canMount() combines that result with the inputs, and
 * mount() freezes the inputs in a Snapshot and starts runMount(), which ends in finish() or in an
 * error the user can retry from. validationID_ ties a check to the state it was started for, so
 * changing the mode or finishing makes a running check's result void. After a wait the coroutines
 * look at the QPointer again, as the prompt may have been closed.
 */
#include "app/ui/mount/mount_prompt_model.h"

#include <filesystem>

#include "app/records/saved_passwords.h"
#include "app/runtime/blocking_work.h"
#include "app/runtime/error_texts.h"
#include "app/runtime/secret_string.h"
#include "app/ui/dialogs/storage_file_open_panel.h"
#include "app/volumes/mount_error.h"
#include "app/volumes/smb_write_policy.h"
#include "base/errors/cancellation_error.h"
#include "base/memory/wipe_secret.h"
#include "base/values/storage_names.h"
#include "engine/interface/diagnostics/storage_open_diagnostics.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

ImportantNotificationEvent longOperationEvent(std::string title, std::string body) {
    ImportantNotificationEvent event;
    event.kind = ImportantNotificationEvent::Kind::longOperationFinished;
    event.title = std::move(title);
    event.body = std::move(body);
    return event;
}

// An exception_ptr can be examined only by rethrowing it. `failure` must not be null, since
// rethrowing a null pointer is undefined.
bool isMountError(const std::exception_ptr& failure, MountError::Kind kind) {
    try {
        std::rethrow_exception(failure);
    } catch (const MountError& error) {
        return error.kind() == kind;
    } catch (...) {
        return false;
    }
}

}  // namespace

ImportantNotificationEvent storageMountedEvent() {
    return longOperationEvent("Storage mounted", "The encrypted storage is ready to use.");
}
ImportantNotificationEvent storageAlreadyMountedEvent() {
    return longOperationEvent("Storage already mounted", "The encrypted storage is ready to use.");
}
ImportantNotificationEvent storageMountFailedEvent() {
    return longOperationEvent("Storage could not be mounted",
                              "Open Tessarine Mount to review the error and try again.");
}

bool MountPromptModel::Target::isLocalTVC() const { return localPath && hasContainerExtension(*localPath); }

// Without a cloud locator localPath must be set, as the constructors ensure. "/home/me/data.tvc"
// gives "data.tvc".
std::string MountPromptModel::Target::displayName() const {
    if (cloud) return cloud->displayName;
    return std::filesystem::path(*localPath).filename().string();
}

// What one mount works with, fixed when Mount is pressed.
struct MountPromptModel::Snapshot {
    bool readOnly = true;
    // None for a cloud storage, which has no local source to vet.
    std::optional<StorageSourceAccess> sourceAccess;
    std::vector<TVCKeyFileCapability> keyFiles;
    std::vector<TVCKeyFileCapability> privateKeys;
    std::optional<TVCKeyFileCapability> headerBackup;
    // The token shares its state with the stop source and still reports a request after the model,
    // and the source with it, is destroyed. runMount() relies on this to eject a volume nobody
    // waits for.
    std::stop_token stop;
};

// Starts in the checking state but starts no check: canMount() stays false until
// checkSourceAccess() is called and its result counts.
MountPromptModel::MountPromptModel(std::string path, std::optional<std::string> note, VolumeManager& manager,
                                   NotifyImportantEvent notifyImportantEvent, Services services, QObject* parent)
    : QObject(parent),
      note_(std::move(note)),
      manager_(manager),
      notifyImportantEvent_(std::move(notifyImportantEvent)),
      services_(std::move(services)),
      readOnly_(StorageBuildPolicy::effectiveReadOnly(false)),
      isCheckingSource_(true),
      validationID_(randomUuid()) {
    target_.localPath = std::move(path);
}

MountPromptModel::MountPromptModel(CloudObjectLocator locator, std::optional<std::string> fileProviderItemIdentifier,
                                   std::optional<std::string> note, VolumeManager& manager,
                                   NotifyImportantEvent notifyImportantEvent, Services services, QObject* parent)
    : QObject(parent),
      itemIdentifier_(std::move(fileProviderItemIdentifier)),
      note_(std::move(note)),
      manager_(manager),
      notifyImportantEvent_(std::move(notifyImportantEvent)),
      services_(std::move(services)),
      readOnly_(StorageBuildPolicy::effectiveReadOnly(false)),
      validationID_(randomUuid()) {
    target_.cloud = std::move(locator);
    // Must come before isCheckingSource_ is cleared: a change of mode goes through
    // invalidateCheck(), which sets that flag, and the prompt would then open as still checking.
    setReadOnly(true);
    isCheckingSource_ = false;
}

MountPromptModel::~MountPromptModel() {
    // The running mount goes on without the model. The request makes it stop, or eject the volume
    // if it had already succeeded.
    if (mountStop_) mountStop_->request_stop();
    wipeSecret(password_);
}

void MountPromptModel::setPassword(std::string_view password) {
    if (password == password_) return;
    // The old password is wiped before the new one takes its place, so the replacement does not
    // have to deal with the old text.
    wipeSecret(password_);
    assignOwned(password_, password);
    Q_EMIT changed();
}

void MountPromptModel::clearPassword() {
    if (password_.empty()) return;
    wipeSecret(password_);
    Q_EMIT changed();
}

void MountPromptModel::setReadOnly(bool readOnly) {
    const bool old = readOnly_;
    readOnly_ = readOnly;
    // The localReader edition mounts read-only only: the value springs back.
    if (StorageBuildPolicy::readOnlyMountsOnly() && !readOnly_) readOnly_ = true;
    // When the edition forces read-only and false is asked for, the value ends as it began.
    // changed() is still emitted so that a control already showing "writable" returns to the real
    // value; asking for the current value emits nothing.
    if (readOnly_ == old) {
        if (readOnly != old) Q_EMIT changed();
        return;
    }
    // Hidden protection belongs to a writable mount and is dropped on the way to read-only. Going
    // back to writable does not restore it.
    if (readOnly_) clearHiddenProtection();
    // An access vetted for one mode says nothing about the other, so mounting is refused until a
    // new check has run. This method does not start that check; readOnlyChanged() tells others
    // that one is due.
    invalidateCheck();
    Q_EMIT changed();
    Q_EMIT readOnlyChanged();
}

void MountPromptModel::invalidateCheck() {
    // A check in flight compares this id with its own and drops its result on a mismatch, so a
    // fresh id is enough to cancel it.
    validationID_ = randomUuid();
    sourceAccess_.reset();
    sourceAccessError_.reset();
    isCheckingSource_ = true;
    // A pending automatic mount is dropped too, which is why reopenReadOnly() sets the flag after
    // changing the mode.
    mountAfterCheck_ = false;
}

// Emits nothing itself; the callers change more state and signal afterwards.
void MountPromptModel::clearHiddenProtection() {
    usesHiddenProtection_ = false;
    hiddenProtection_.clear();
    isChoosingHiddenProtection_ = false;
}

void MountPromptModel::setChoosingKeyFiles(bool choosing) {
    if (isChoosingKeyFiles_ == choosing) return;
    isChoosingKeyFiles_ = choosing;
    Q_EMIT changed();
}

void MountPromptModel::removePrivateKey() {
    if (isMounting_ || isFinished_) return;
    // Choosing the key switched remember_ off, and removing it does not switch it on again.
    privateKey_.reset();
    errorMessage_.reset();
    Q_EMIT changed();
}

void MountPromptModel::setHiddenProtection(bool uses, std::vector<StorageHiddenCredential> credentials) {
    usesHiddenProtection_ = uses;
    hiddenProtection_ = std::move(credentials);
    Q_EMIT changed();
}

// Records the wish alone; canRememberPassword() is asked again when the password is about to be
// saved.
void MountPromptModel::setRemember(bool remember) {
    if (remember_ == remember) return;
    remember_ = remember;
    Q_EMIT changed();
}

void MountPromptModel::setErrorMessage(std::optional<std::string> message) {
    errorMessage_ = std::move(message);
    Q_EMIT changed();
}

void MountPromptModel::setShowsNTFSRecovery(bool shows) {
    if (showsNTFSRecovery_ == shows) return;
    showsNTFSRecovery_ = shows;
    Q_EMIT changed();
}

// Asked by mount() itself as well, so a call from a button or after a check cannot slip past these
// conditions. An open panel for the key-block backup or the private key also blocks, because its
// result is not in yet.
bool MountPromptModel::canMount() const {
    if (isFinished_ || isMounting_ || isChoosingHeaderBackup_ || isChoosingPrivateKey_ || isCheckingSource_) {
        return false;
    }
    if (password_.empty() || sourceAccessError_) return false;
    // A cloud storage needs no vetted access; a password and no pending work are enough.
    if (!target_.isLocal()) return true;
    // With the backup option on but no file chosen yet the mount is refused, as it is if the mode
    // has become writable in the meantime.
    if (usesHeaderBackup_ && !(headerBackupAllowed() && headerBackup_ && readOnly_)) return false;
    if (usesHiddenProtection_ || isChoosingHiddenProtection_) return false;
    // Needed although isCheckingSource_ is already false: mount() passes this access on as the
    // source it expects.
    return sourceAccess_.has_value();
}

bool MountPromptModel::headerBackupAllowed() const {
    return target_.isLocalTVC() && manager_.system().native->nativeTVCEnabled;
}

// cancel() applies the same conditions. During a mount, cancelling is possible only while the
// manager says that it can be interrupted.
bool MountPromptModel::canCancel() const noexcept {
    return !isFinished_ && !isCancelling_ && (!isMounting_ || isNativeCancellationAvailable_);
}

// SavedPasswordStore::save() is given the password and names but no key material, so a storage
// opened with more than a password is not remembered.
bool MountPromptModel::canRememberPassword() const noexcept {
    return !privateKey_ && keyFiles_.empty() && !usesHeaderBackup_ && !usesHiddenProtection_;
}

std::string MountPromptModel::locationText() const {
    if (target_.cloud)
        return std::string(cloudProviderDisplayName(target_.cloud->provider)) +
               " — mounted directly from the selected revision";
    // Shows the folder, since displayName() gives the file: "/home/me/data.tvc" yields "/home/me".
    return std::filesystem::path(*target_.localPath).parent_path().string();
}

// Results are written only while the check still counts. A later check, a change of mode, a stop
// request, finish() or the model's end makes it void.
QCoro::Task<> MountPromptModel::checkSourceAccess(std::stop_token stop) {
    if (isFinished_) co_return;
    if (!target_.isLocal()) {
        isCheckingSource_ = false;
        Q_EMIT changed();
        co_return;
    }
    const Uuid check = randomUuid();
    // The mode is remembered so that the whole check judges one value, even if readOnly_ changes
    // during a wait.
    const bool checkReadOnly = readOnly_;
    validationID_ = check;
    sourceAccess_.reset();
    sourceAccessError_.reset();
    isCheckingSource_ = true;
    Q_EMIT changed();

    QPointer<MountPromptModel> self(this);
    // Whether a result still belongs to this check.
    auto counts = [&] {
        return !self.isNull() && !stop.stop_requested() && self->validationID_ == check &&
               self->readOnly_ == checkReadOnly && !self->isFinished_;
    };
    // The path is copied and the system taken from the manager before the first wait, since
    // members cannot be read once the model is gone.
    const std::string path = *target_.localPath;
    const VolumeManager::System& system = manager_.system();
    std::exception_ptr failure;
    std::optional<StorageSourceAccess> access;
    try {
        const bool smb = co_await system.storageFile->isSMBSource(path);
        if (!counts()) co_return;
        isSMBSource_ = smb;
        if (smb) {
            if (!StorageBuildPolicy::allowsSMBStorageAccess()) {
                smbReadOnly_ = false;
                throw StorageBuildPolicyError(StorageBuildPolicyError::Kind::networkStorageUnavailable);
            }
            // Hidden protection is not kept for a source on a network share, whatever mode was
            // asked for.
            clearHiddenProtection();
            smbReadOnly_ = !system.user->allowSMBWrites();
        } else {
            smbReadOnly_ = false;
        }
        // On a share with writes switched off a writable check fails here with its own error,
        // while a read-only check of the same file goes on.
        if (!checkReadOnly && smbReadOnly_) throw SMBAccessPolicyError(SMBAccessPolicyError::Kind::writesDisabled);
        StorageSourceAccess vetted =
            co_await system.storageFile->sourceAccess(StorageURL::fileURL(path), checkReadOnly);
        if (!counts()) co_return;
        // The access must be for the mode that was asked for. If writing was asked and the answer
        // is read-only, the source counts as changed rather than being mounted in the other mode.
        if (vetted.readOnly != checkReadOnly) {
            throw StorageSourceAccessError(StorageSourceAccessError::Kind::changed);
        }
        access = std::move(vetted);
    } catch (...) {
        failure = std::current_exception();
    }
    // Asked once for success and failure alike. An outdated check leaves isCheckingSource_ alone,
    // because a newer check may still be running under it.
    if (!counts()) co_return;
    isCheckingSource_ = false;
    if (failure) {
        sourceAccess_.reset();
        sourceAccessError_ = userFacingErrorText(failure);
        // A failed check uses up the request to mount, so a later successful check does not mount
        // by surprise.
        mountAfterCheck_ = false;
        Q_EMIT changed();
        co_return;
    }
    sourceAccess_ = std::move(access);
    Q_EMIT changed();
    if (mountAfterCheck_) {
        // Cleared first so that the request serves one mount. mount() asks canMount() again, so if
        // the password has been removed meanwhile nothing happens.
        mountAfterCheck_ = false;
        mount();
    }
}

void MountPromptModel::mount() {
    if (!canMount()) return;
    mountAfterCheck_ = false;
    // Later changes to key files, mode or backup in the prompt do not reach a mount that has
    // started.
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->readOnly = readOnly_;
    snapshot->sourceAccess = sourceAccess_;
    for (const StorageKeyFileSelection& selection : keyFiles_) snapshot->keyFiles.push_back(selection.capability);
    if (privateKey_) snapshot->privateKeys.push_back(privateKey_->capability);
    if (usesHeaderBackup_ && headerBackup_) snapshot->headerBackup = headerBackup_->capability;
    // A stop source that was asked to stop stays so, hence a new one for each mount; with the old
    // one a retry after a cancel would stop at once.
    mountStop_.emplace();
    snapshot->stop = mountStop_->get_token();
    // Set before runMount(), which runs up to its first wait inside the call, so that a second
    // mount() is refused from the start.
    isMounting_ = true;
    errorMessage_.reset();
    Q_EMIT changed();
    runMount(QPointer<MountPromptModel>(this), std::move(snapshot));
}

// Works through `self` instead of `this`, because nobody awaits the task and the prompt may close
// first. After the mount attempt one of four endings follows: mounted, already mounted, cancelled
// or failed. The first three finish the prompt; a failure leaves it open for another try.
QCoro::Task<> MountPromptModel::runMount(QPointer<MountPromptModel> self, std::shared_ptr<Snapshot> snapshot) {
    if (snapshot->stop.stop_requested()) {
        self->finish();
        self->resetMountingState();
        co_return;
    }
    // Taken before the wait because a volume may have to be ejected when the model no longer
    // exists.
    VolumeManager& manager = self->manager_;
    std::optional<MountedVolume> mounted;
    std::exception_ptr failure;
    try {
        if (self->target_.cloud) {
            // The cloud call takes neither the stop token nor an availability callback, so a stop
            // request during it takes effect below, after it has returned.
            mounted = co_await manager.mountCloudObject(*self->target_.cloud, std::string(self->password_),
                                                        self->itemIdentifier_, std::nullopt);
        } else {
            LocalMountRequest request;
            request.url = StorageURL::fileURL(*self->target_.localPath);
            request.path = *self->target_.localPath;
            assignOwned(request.password, self->password_);
            request.readOnly = snapshot->readOnly;
            // The access the last check vetted goes along, so that the manager can hold the source
            // it opens against it.
            request.expectedSource = snapshot->sourceAccess;
            // May be called after the prompt has closed, hence the weak pointer. A repeated value
            // is ignored to save a needless signal.
            request.nativeCancellationAvailabilityChanged = [held = QPointer<MountPromptModel>(self)](bool available) {
                if (held.isNull() || held->isNativeCancellationAvailable_ == available) return;
                held->isNativeCancellationAvailable_ = available;
                Q_EMIT held->changed();
            };
            request.keyFiles = snapshot->keyFiles;
            request.privateKeys = snapshot->privateKeys;
            request.headerBackup = snapshot->headerBackup;
            request.stop = snapshot->stop;
            mounted = co_await manager.mountLocalStorage(std::move(request));
        }
    } catch (...) {
        // Kept for later because C++ forbids co_await inside a catch block, and the endings below
        // have to wait.
        failure = std::current_exception();
    }

    if (mounted && snapshot->stop.stop_requested()) {
        // Cancelled too late: the new volume goes again, never by force.
        try {
            co_await manager.eject(*mounted, false);
            // A successful eject turns into a cancellation, which closes the prompt quietly. A
            // failed eject keeps its own error and is shown as a failure.
            failure = std::make_exception_ptr(CancellationError());
        } catch (...) {
            failure = std::current_exception();
        }
        // The volume is dropped from the result even when the eject failed, so a cancelled mount
        // does not go on to save the password or announce success.
        mounted.reset();
    }
    if (self.isNull()) co_return;

    if (mounted) {
        // Must precede finish(), which wipes the password that is to be saved.
        co_await rememberPassword(self, *mounted);
        if (self.isNull()) co_return;
        if (self->notifyImportantEvent_) self->notifyImportantEvent_(storageMountedEvent());
        self->finish();
        self->resetMountingState();
        co_return;
    }
    // From here `failure` is set: an attempt leaves either a volume or an exception, and a
    // cancelled one was given an exception above.
    if (isMountError(failure, MountError::Kind::alreadyMounted)) {
        std::optional<MountedVolume> existing;
        try {
            std::rethrow_exception(failure);
        } catch (const MountError& error) {
            // Copied out of the exception for use after the handler. It may be none, and then no
            // folder is opened.
            existing = error.volume();
        }
        if (existing && self->services_.workspace) self->services_.workspace->openFolder(existing->mountPoint);
        if (self->notifyImportantEvent_) self->notifyImportantEvent_(storageAlreadyMountedEvent());
        self->finish();
        self->resetMountingState();
        co_return;
    }
    // The user asked for this, so the prompt closes without an error text or a notification.
    if (isCancellation(failure)) {
        self->finish();
        self->resetMountingState();
        co_return;
    }
    // isMounting_ stays true during this wait, so neither a second mount nor a change of keys gets
    // in before the source has been checked again.
    const bool report = co_await handleFailure(self, failure, snapshot->readOnly);
    if (self.isNull()) co_return;
    if (report && self->notifyImportantEvent_) self->notifyImportantEvent_(storageMountFailedEvent());
    self->resetMountingState();
}

// Saves under the native identifier if the volume has one, else under the cloud storage's
// identifier, else under the volume's id. A cloud volume for which the cloud layer knows no
// identifier thus falls back to volume.id.
QCoro::Task<> MountPromptModel::rememberPassword(QPointer<MountPromptModel> self, MountedVolume volume) {
    Uuid identifier = volume.id;
    if (volume.nativePasswordIdentifier) {
        identifier = *volume.nativePasswordIdentifier;
    } else if (volume.cloudLocator && self->services_.cloud) {
        if (std::optional<Uuid> cloud = self->services_.cloud->cloudStorageIdentifier(*volume.cloudLocator)) {
            identifier = *cloud;
        }
    }
    // With hidden protection a password saved earlier is removed, and canRememberPassword() below
    // then keeps the new one from being saved.
    if (self->usesHiddenProtection_) {
        auto forgetting = [identifier] { SavedPasswordStore::forget(identifier); };
        co_await runBlockingWork(WorkPriority::userInitiated, std::move(forgetting));
        if (self.isNull()) co_return;
    }
    if (self->remember_ && self->canRememberPassword()) {
        std::string displayName = self->target_.displayName();
        std::string sourceDescription =
            self->target_.cloud
                ? std::string(cloudProviderDisplayName(self->target_.cloud->provider)) + " — " + displayName
                : *self->target_.localPath;
        // The closure owns copies of everything it needs, the password in a SecretString, so the
        // blocking work does not read the model from another thread.
        auto save = [password = SecretString(std::string_view(self->password_)), identifier,
                     displayName = std::move(displayName), sourceDescription = std::move(sourceDescription)] {
            try {
                SavedPasswordStore::save(password.view(), identifier, displayName, sourceDescription);
            } catch (const std::exception&) {
                // A password that could not be saved leaves the mount as it is.
            }
        };
        co_await runBlockingWork(WorkPriority::userInitiated, std::move(save));
        if (self.isNull()) co_return;
        // Sent after the save has run, so the drive's item looks at the new state. A prompt
        // without an item identifier has no item to tell.
        if (self->itemIdentifier_ && self->services_.cloud) {
            co_await self->services_.cloud->signalCloudContainer(*self->itemIdentifier_);
            if (self.isNull()) co_return;
        }
    }
    // Reached whether or not the password was saved: after a successful mount the prompt has no
    // more use for it.
    self->clearPassword();
}

// Returns whether the failure deserves a notification: false when the recovery offer takes its
// place or the prompt is gone.
QCoro::Task<bool> MountPromptModel::handleFailure(QPointer<MountPromptModel> self, std::exception_ptr failure,
                                                  bool readOnly) {
    // Recorded as blocking work, away from the prompt. The error is rethrown there to reach its
    // text, and something that is not a std::exception is passed over.
    auto record = [failure] {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            const bool invalidPassword = isMountError(failure, MountError::Kind::invalidPassword);
            StorageOpenDiagnostics::record(StorageOpenDiagnostics::Stage::uiFailure, error,
                                           invalidPassword ? StorageOpenDiagnostics::Presentation::invalidPassword
                                                           : StorageOpenDiagnostics::Presentation::other);
        } catch (...) {
        }
    };
    co_await runBlockingWork(WorkPriority::userInitiated, std::move(record));
    if (self.isNull()) co_return false;
    // Shown before the re-check, whose own error goes to sourceAccessError_ and so does not
    // overwrite this text.
    self->setErrorMessage(storageOpenErrorText(failure));
    // The source may have changed during the attempt, and a retry needs an access vetted anew.
    co_await self->checkSourceAccess();
    if (self.isNull()) co_return false;
    // Judged by the mode the mount was started with. A writable attempt on such a volume brings up
    // the recovery offer, while the same error from a read-only attempt is reported like other
    // failures.
    if (!readOnly && isMountError(failure, MountError::Kind::ntfsWriteUnavailable)) {
        self->setShowsNTFSRecovery(true);
        co_return false;
    }
    co_return true;
}

void MountPromptModel::resetMountingState() {
    isMounting_ = false;
    isCancelling_ = false;
    isNativeCancellationAvailable_ = false;
    // Destroying the source does not disturb tokens already handed out.
    mountStop_.reset();
    Q_EMIT changed();
}

// Before a mount this closes the prompt at once. During one it merely asks: the prompt stays open
// with isCancelling_ set until runMount() sees the outcome, and a second call does nothing.
void MountPromptModel::cancel() {
    if (isFinished_ || isCancelling_) return;
    if (isMounting_ && !isNativeCancellationAvailable_) return;
    if (!isMounting_) {
        finish();
        return;
    }
    isCancelling_ = true;
    if (mountStop_) mountStop_->request_stop();
    Q_EMIT changed();
}

void MountPromptModel::reopenReadOnly() {
    // If the mode were already read-only, setReadOnly() would return early and leave no new check
    // for the mount to wait for.
    if (isFinished_ || isMounting_ || readOnly_) return;
    showsNTFSRecovery_ = false;
    setReadOnly(true);
    // Whichever check counts last mounts: the view's keyed re-check may
    // supersede the one started here.
    mountAfterCheck_ = true;
    Q_EMIT changed();
    // The lambda captures nothing and takes the pointer as a parameter: parameters are copied into
    // the coroutine's frame, while captures would vanish with the temporary closure at the first
    // wait.
    [](QPointer<MountPromptModel> self) -> QCoro::Task<> {
        if (self.isNull()) co_return;
        co_await self->checkSourceAccess();
    }(QPointer<MountPromptModel>(this));
}

void MountPromptModel::finish() {
    if (isFinished_) return;
    // Set first, so that a slot or callback that calls finish() again returns at once and onFinish
    // runs a single time.
    isFinished_ = true;
    // Voids a check still in flight; its result would otherwise bring back the access cleared on
    // the next line.
    validationID_ = randomUuid();
    sourceAccess_.reset();
    isCheckingSource_ = false;
    keyFiles_.clear();
    privateKey_.reset();
    headerBackup_.reset();
    usesHeaderBackup_ = false;
    clearHiddenProtection();
    mountAfterCheck_ = false;
    wipeSecret(password_);
    Q_EMIT changed();
    // Called last, when keys, password and pending requests are already cleared.
    if (onFinish) onFinish();
}

void MountPromptModel::setUsesHeaderBackup(bool uses) {
    if (isMounting_ || isChoosingHeaderBackup_ || isFinished_) return;
    if (uses) {
        if (!headerBackupAllowed()) return;
        usesHeaderBackup_ = true;
        // The backup may be used with a read-only mount alone, and canMount() insists on it.
        // Switching the option off later leaves the mode read-only.
        setReadOnly(true);
        remember_ = false;
    } else {
        usesHeaderBackup_ = false;
        // Switching the option on again therefore starts without a file, and mounting waits for a
        // new choice.
        headerBackup_.reset();
    }
    errorMessage_.reset();
    Q_EMIT changed();
}

void MountPromptModel::chooseHeaderBackup() {
    if (!usesHeaderBackup_ || isMounting_ || isChoosingHeaderBackup_ || isFinished_ || !services_.panels) return;
    isChoosingHeaderBackup_ = true;
    Q_EMIT changed();
    // The presenter is passed as a shared pointer, which keeps it alive while the panel is open
    // even if the prompt goes away.
    [](QPointer<MountPromptModel> self, std::shared_ptr<FilePanelPresenter> panels) -> QCoro::Task<> {
        std::optional<StorageKeyFileSelection> selection;
        std::exception_ptr failure;
        try {
            // Named: g++ 12 cannot take a braced list of literals into a coroutine's argument.
            std::vector<std::string> extensions{std::string("kbb"), std::string("tvc")};
            selection = co_await presentStorageFileOpenPanel(*panels, "Select key-block backup", std::move(extensions));
        } catch (...) {
            failure = std::current_exception();
        }
        if (self.isNull()) co_return;
        if (failure) {
            // Stored directly rather than through setErrorMessage(), as the changed() at the end
            // covers it together with the flag.
            self->errorMessage_ = userFacingErrorText(failure);
        } else if (selection && self->usesHeaderBackup_ && !self->isMounting_ && !self->isFinished_) {
            // The conditions are asked again because the prompt may have been finished while the
            // panel was open; a late selection must not refill what finish() cleared.
            self->headerBackup_ = std::move(selection);
            self->errorMessage_.reset();
        }
        // Cleared for a choice, a cancelled panel and an error alike; left set, it would block
        // mounting and choosing again.
        self->isChoosingHeaderBackup_ = false;
        Q_EMIT self->changed();
    }(QPointer<MountPromptModel>(this), services_.panels);
}

void MountPromptModel::choosePrivateKey() {
    if (!target_.isLocalTVC() || isMounting_ || isFinished_ || isChoosingPrivateKey_ || !services_.panels) return;
    isChoosingPrivateKey_ = true;
    Q_EMIT changed();
    [](QPointer<MountPromptModel> self, std::shared_ptr<FilePanelPresenter> panels) -> QCoro::Task<> {
        std::optional<StorageKeyFileSelection> selection;
        std::exception_ptr failure;
        try {
            std::vector<std::string> extensions{std::string("p12"), std::string("pfx")};
            selection =
                co_await presentStorageFileOpenPanel(*panels, "Select private key (PKCS#12)", std::move(extensions));
        } catch (...) {
            failure = std::current_exception();
        }
        if (self.isNull()) co_return;
        self->isChoosingPrivateKey_ = false;
        // A prompt finished meanwhile takes neither the key nor the error. Cancelling the panel
        // keeps the key chosen before.
        if (!self->isFinished_) {
            if (failure) {
                self->errorMessage_ = userFacingErrorText(failure);
            } else if (selection) {
                self->privateKey_ = std::move(selection);
                // Keeps the remember option in line with canRememberPassword(), which refuses
                // while a private key is set.
                self->remember_ = false;
                self->errorMessage_.reset();
            }
        }
        Q_EMIT self->changed();
    }(QPointer<MountPromptModel>(this), services_.panels);
}

void MountPromptModel::applyKeyFiles(std::vector<StorageKeyFileSelection> keyFiles) {
    if (isMounting_ || isFinished_) return;
    // The new list replaces the old one instead of adding to it: with two files set, applying one
    // leaves one. An empty list removes them all and leaves remember_ as it is.
    keyFiles_ = std::move(keyFiles);
    if (!keyFiles_.empty()) remember_ = false;
    errorMessage_.reset();
    Q_EMIT changed();
}

}  // namespace tessarine
