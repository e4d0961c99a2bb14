/*
 * Carries a key-block restore through separate stages: preparation vets the container and builds a
 * plan from the credentials and the backup, the preview mounts the container read-only with the
 * backup and lists its folders, and the plan is then either committed or discarded. Blocking steps
 * go through runBlockingWork in closures that own what they use. The access record and the
 * fingerprint taken at preparation travel with the plan, because the commit needs the state from
 * before the write.
 */
#include "app/ui/storagekeys/key_block_restore_operations.h"

#include <dirent.h>

#include <QCoreApplication>

#include <cerrno>

#include "app/records/saved_passwords.h"
#include "app/records/storage_file_fingerprint.h"
#include "app/runtime/blocking_work.h"
#include "app/runtime/secret_string.h"
#include "app/ui/dialogs/storage_file_open_panel.h"
#include "app/ui/storagekeys/storage_hidden_creation_operations.h"
#include "app/volumes/volume_manager.h"
#include "base/errors/platform_error.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "sector/tvc_unlock_capabilities.h"

namespace tessarine {
namespace {

// What the blocking half of the preparation hands back to the main actor.
struct PreparedRestoreParts {
    // What the container looked like when it was vetted; the commit inspects it again and
    // compares.
    StorageSourceAccess access;
    // Taken before anything is written, because after the commit the same path may yield another
    // identifier and the old one could no longer be computed.
    Uuid oldFingerprint;
    std::shared_ptr<const KeyBlockRestorePlan> plan;
};

// The preparation's steps on the pool, both over the one plan.
class PreparedKeyBlockRestore final : public StorageHeaderRestorePreparation {
public:
    PreparedKeyBlockRestore(StorageURL container, PreparedRestoreParts parts)
        : container_(std::move(container)), parts_(std::move(parts)) {}

    QCoro::Task<> commit() override {
        // The arguments are copied into the task, so the commit keeps running on its own share of
        // the plan even if this object is released meanwhile.
        return commitPreparedKeyBlockRestore(container_, parts_.access, parts_.plan, parts_.oldFingerprint);
    }
    QCoro::Task<> discard() override { return discardPreparedKeyBlockRestore(parts_.plan); }

private:
    StorageURL container_;
    PreparedRestoreParts parts_;
};

PreparedRestoreParts prepareRestoreBlocking(const KeyBlockRestoreEngine& engine, const StorageURL& container,
                                            const SecretString& password,
                                            const StorageHeaderRestoreModel::KeyFiles& keyFiles,
                                            const TVCKeyFileCapability& backup,
                                            const TVCSectorOpenCancellation* cancellation) {
    // Carries the result out of the nested callbacks. The dereference at the end relies on the
    // callback having run whenever the call returns normally, so failures have to leave as
    // exceptions.
    std::optional<PreparedRestoreParts> parts;
    withVettedContainerDescriptor(container, std::nullopt, true, [&](int fd, const StorageSourceAccess& access) {
        const Uuid oldFingerprint = StorageFileFingerprint(access.path).identifier();
        const TVCUnlockCapabilities capabilities{keyFiles, backup, {}};
        std::shared_ptr<const KeyBlockRestorePlan> plan = capabilities.withReadOnlyDescriptors(
            [&](std::span<const int32_t> keys, std::optional<int32_t> backupDescriptor) {
                // The descriptor is optional in this interface, but a restore has no source
                // without it, so preparation ends before the engine is called.
                if (!backupDescriptor) throw PlatformError::posix(EINVAL);
                return engine.prepare(fd, *backupDescriptor, password.bytes(), keys, cancellation);
            });
        parts = PreparedRestoreParts{access, oldFingerprint, std::move(plan)};
    });
    return std::move(*parts);
}

void listPreviewFolder(const StorageURL& folder) {
    DIR* listing = ::opendir(folder.path().c_str());
    // EIO stands in when errno holds no positive value, so the error never carries a code of zero.
    if (!listing) throw PlatformError::posix(errno > 0 ? errno : EIO);
    // readdir returns null both at the end of a folder and on an error, and only errno tells them
    // apart. It must be zero before the loop: a complete listing then leaves 0, while a failed
    // read leaves its code, such as EIO.
    errno = 0;
    while (::readdir(listing)) {
    }
    // Kept before closedir, which may change errno itself; throwing waits until the folder is
    // closed, so a failed listing does not leak the handle.
    const int failure = errno;
    ::closedir(listing);
    if (failure != 0) throw PlatformError::posix(failure);
}

// The test volume's checks: a read-only native volume with inner volumes,
// each of which can be listed.
QCoro::Task<> checkPreviewVolume(MountedVolume volume) {
    // An empty list is refused here because the loop over the inner volumes would otherwise
    // succeed without having listed a single folder.
    if (!volume.readOnly || !volume.nativeSessionID || volume.nativeVolumes.empty()) throw PlatformError::posix(EINVAL);
    auto listing = [volume] { checkPreviewVolumeContents(volume); };
    co_await runBlockingWork(WorkPriority::userInitiated, std::move(listing));
}

QCoro::Task<> openRestoreBackupPanel(FilePanelPresenter* panels,
                                     std::function<void(StorageHeaderRestoreModel::PanelAnswer)> completion) {
    FilePanelRequest request;
    request.message =
        QCoreApplication::translate("StorageHeaderRestore", "Select the key-block backup to restore").toStdString();
    request.extensions = {"kbb", "tvc"};
    request.placement = FilePanelRequest::Placement::freeStanding;
    StorageHeaderRestoreModel::PanelAnswer answer;
    // The panel's opener does not await this task, so an exception that escaped would reach
    // nobody. It travels in the answer instead, and the completion is called on either path.
    try {
        QCoro::Task<std::optional<StorageKeyFileSelection>> choosing =
            presentStorageFileOpenPanel(*panels, std::move(request));
        answer.selection = co_await std::move(choosing);
    } catch (...) {
        answer.failure = std::current_exception();
    }
    completion(std::move(answer));
}

}  // namespace

QCoro::Task<std::shared_ptr<StorageHeaderRestorePreparation>> prepareKeyBlockRestore(
    std::shared_ptr<const KeyBlockRestoreEngine> engine, StorageURL container, std::string password,
    StorageHeaderRestoreModel::KeyFiles keyFiles, TVCKeyFileCapability backup,
    StorageHeaderRestoreModel::Cancellation cancellation) {
    SecretString secret(std::move(password));
    // A refusal is thrown inside the coroutine, so the caller meets it when awaiting the task, and
    // no work has been queued by then.
    StorageBuildPolicy::requireContainerMutation();
    // The container is copied, not moved, because the preparation object built after the work
    // needs it too. The closure also holds the cancellation token, which keeps the raw pointer
    // handed to the engine valid while the work runs.
    auto work = [engine, container, secret = std::move(secret), keyFiles = std::move(keyFiles),
                 backup = std::move(backup), cancellation = std::move(cancellation)] {
        return prepareRestoreBlocking(*engine, container, secret, keyFiles, backup, cancellation.get());
    };
    PreparedRestoreParts parts = co_await runBlockingWork(WorkPriority::userInitiated, std::move(work));
    co_return std::make_shared<PreparedKeyBlockRestore>(container, std::move(parts));
}

void checkPreviewVolumeContents(const MountedVolume& volume) {
    for (const NativeTVCVolume& inner : volume.nativeVolumes) listPreviewFolder(inner.mountURL);
}

QCoro::Task<> closePreviewVolume(VolumeManager& manager, MountedVolume volume) {
    QCoro::Task<> ejecting = manager.eject(std::move(volume), false);
    co_await std::move(ejecting);
}

QCoro::Task<> previewKeyBlockRestore(VolumeManager& manager, StorageURL container, std::string password,
                                     StorageHeaderRestoreModel::KeyFiles keyFiles, TVCKeyFileCapability backup) {
    LocalMountRequest request;
    request.url = container;
    request.path = container.path();
    request.password = std::move(password);
    // checkPreviewVolume rejects a volume that is not read-only, so the preview depends on this
    // setting.
    request.readOnly = true;
    request.reveal = false;
    request.keyFiles = std::move(keyFiles);
    request.headerBackup = std::move(backup);
    QCoro::Task<MountedVolume> mounting = manager.mountLocalStorage(std::move(request));
    // A failed mount leaves here with nothing to eject. From this point on, every path has to
    // reach the eject below.
    const MountedVolume volume = co_await std::move(mounting);
    // A catch handler may not contain co_await, so the check's failure is stored, the eject
    // awaited, and the failure rethrown last. If a listing fails with EACCES and the eject
    // succeeds, the caller gets EACCES; if the eject throws as well, its error leaves first and
    // the stored one is dropped.
    std::exception_ptr outcome;
    try {
        QCoro::Task<> checking = checkPreviewVolume(volume);
        co_await std::move(checking);
    } catch (...) {
        outcome = std::current_exception();
    }
    QCoro::Task<> closing = closePreviewVolume(manager, volume);
    co_await std::move(closing);
    if (outcome) std::rethrow_exception(outcome);
}

void applyPreparedKeyBlockRestore(const StorageURL& container, const StorageSourceAccess& prepared,
                                  const KeyBlockRestorePlan& plan, const Uuid& oldFingerprint) {
    if (!(StorageSourceAccess::inspect(container, false) == prepared))
        throw StorageSourceAccessError(StorageSourceAccessError::Kind::changed);
    // Passwords are forgotten only once this has returned; a commit that throws leaves the saved
    // ones in place.
    plan.commit();
    // The restored key block may bring back old passwords: what was saved
    // under the file's identity before and after goes, each change announced.
    SavedPasswordStore::forget(oldFingerprint);
    std::optional<Uuid> newFingerprint;
    try {
        newFingerprint = StorageFileFingerprint(prepared.path).identifier();
    } catch (const std::exception&) {
        // The key block is already written, so an unreadable new fingerprint must not make the
        // restore look failed. The entry under the old fingerprint is gone by then.
        return;
    }
    SavedPasswordStore::forget(*newFingerprint);
}

QCoro::Task<> commitPreparedKeyBlockRestore(StorageURL container, StorageSourceAccess prepared,
                                            std::shared_ptr<const KeyBlockRestorePlan> plan, Uuid oldFingerprint) {
    auto work = [container = std::move(container), prepared = std::move(prepared), plan = std::move(plan),
                 oldFingerprint] { applyPreparedKeyBlockRestore(container, prepared, *plan, oldFingerprint); };
    co_await runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

QCoro::Task<> discardPreparedKeyBlockRestore(std::shared_ptr<const KeyBlockRestorePlan> plan) {
    auto work = [plan = std::move(plan)] {
        try {
            // The closure holds a share of the plan, so it stays alive for this call even when the
            // preparation has already been released.
            plan->discard();
        } catch (const std::exception&) {
        }
    };
    co_await runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

StorageHeaderRestoreModel::OpenPanel defaultKeyBlockRestoreOpenPanel(FilePanelPresenter& panels) {
    return [held = &panels](std::function<void(StorageHeaderRestoreModel::PanelAnswer)> completion) {
        // The task is dropped on purpose: a QCoro task starts at once and runs on without its
        // handle, so this returns while the panel is open and the result arrives through the
        // completion.
        openRestoreBackupPanel(held, std::move(completion));
    };
}

}  // namespace tessarine
