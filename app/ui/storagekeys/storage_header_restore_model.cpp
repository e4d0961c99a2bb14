/*
 * Puts a container's key block back from a backup, with the work done in one coroutine and the
 * visible state kept in the model. restore() copies its inputs into storageHeaderRestoreTask,
 * which awaits the hooks and writes the outcome back through a QPointer. The flags isWorking_,
 * mayCancel_ and isCancelling_ decide what canRestore() and cancel() allow, and changed() tells
 * the view to read them again. Cancelling a run only sets its token; the task itself then clears
 * the entries and finishes.
 */
#include "app/ui/storagekeys/storage_header_restore_model.h"

#include <QCoreApplication>

#include "app/runtime/error_texts.h"
#include "app/runtime/password_bytes.h"
#include "app/runtime/secret_string.h"
#include "app/volumes/unmounted_storage.h"
#include "base/errors/cancellation_error.h"
#include "base/memory/wipe_secret.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

std::string restoreText(const char* key) {
    return QCoreApplication::translate("StorageHeaderRestoreModel", key).toStdString();
}

}  // namespace

StorageHeaderRestoreModel::StorageHeaderRestoreModel(SavedStorageItem item, VolumeManager& manager,
                                                     std::shared_ptr<Hooks> hooks, QObject* parent)
    : QObject(parent), item_(std::move(item)), manager_(manager), hooks_(std::move(hooks)) {}

StorageHeaderRestoreModel::~StorageHeaderRestoreModel() { wipeSecret(password_); }

// The old password is wiped first, because a move assignment alone need not overwrite its bytes.
void StorageHeaderRestoreModel::setPassword(std::string value) {
    wipeSecret(password_);
    password_ = std::move(value);
    Q_EMIT changed();
}

void StorageHeaderRestoreModel::setKeyFiles(std::vector<StorageKeyFileSelection> value) {
    keyFiles_ = std::move(value);
    Q_EMIT changed();
}

// Key files are optional and so not tested. After a success this stays false, since nothing sets
// didSucceed_ back.
bool StorageHeaderRestoreModel::canRestore() const {
    return !isWorking_ && !didSucceed_ && item_.storageType == StorageCreationType::container && item_.url && backup_ &&
           isValidStoragePasswordBytes(password_);
}

void StorageHeaderRestoreModel::chooseBackup() {
    if (!openPanel) return;
    // The panel may answer after the sheet has closed, hence the weak pointer. An answer with
    // neither failure nor selection leaves the earlier choice in place.
    QPointer<StorageHeaderRestoreModel> self(this);
    openPanel([self](PanelAnswer answer) {
        if (self.isNull()) return;
        if (answer.failure) {
            self->errorMessage_ = userFacingErrorText(answer.failure);
            Q_EMIT self->changed();
        } else if (answer.selection) {
            self->selectBackup(std::move(*answer.selection));
        }
    });
}

// A panel opened before a restore may answer while it runs. Such a late choice is dropped, so the
// backup shown stays the one in use.
void StorageHeaderRestoreModel::selectBackup(StorageKeyFileSelection selection) {
    if (isWorking_) return;
    backup_ = std::move(selection);
    Q_EMIT changed();
}

void StorageHeaderRestoreModel::restore() {
    if (!canRestore() || !item_.url || !backup_) return;
    std::vector<TVCKeyFileCapability> keyFiles;
    for (const StorageKeyFileSelection& selection : keyFiles_) keyFiles.push_back(selection.capability);
    // A new token for each run, so that a cancel meant for an earlier run cannot stop this one.
    cancellation_ = std::make_shared<TVCSectorOpenCancellation>(randomUuid(), false, std::nullopt);
    isWorking_ = true;
    mayCancel_ = true;
    isCancelling_ = false;
    errorMessage_.reset();
    Q_EMIT changed();
    // The task gets copies because it may outlive the model. It starts after the flags are set, as
    // it runs up to its first suspension before this call returns.
    storageHeaderRestoreTask(QPointer<StorageHeaderRestoreModel>(this), *item_.url, password_, std::move(keyFiles),
                             *backup_, cancellation_);
}

// The three phases. The preparation, once made, is discarded exactly once on
// every way out, and the restore runs to its end even when the model goes
// (its window closed) meanwhile; only the outcome is then not shown.
QCoro::Task<> storageHeaderRestoreTask(QPointer<StorageHeaderRestoreModel> model, StorageURL url, std::string password,
                                       StorageHeaderRestoreModel::KeyFiles keyFiles, StorageKeyFileSelection backup,
                                       StorageHeaderRestoreModel::Cancellation token) {
    // Read before the first suspension, while the model still exists. The shared pointer then
    // keeps the hooks alive without it.
    const std::shared_ptr<StorageHeaderRestoreModel::Hooks> hooks = model->hooks_;
    VolumeManager& manager = model->manager_;
    model->setPhase("Checking the backup…");
    bool commitStarted = false;
    std::shared_ptr<StorageHeaderRestorePreparation> prepared;
    std::exception_ptr failure;
    try {
        auto preparing = [&] { return hooks->prepare(url, password, keyFiles, backup.capability, token); };
        prepared = co_await withUnmountedStorage(manager, url, preparing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (prepared) {
        try {
            // Catches a cancel that came too late for prepare() to act on. Just below, mayCancel_
            // goes false and cancel() does nothing for the rest of the run.
            if (token->isCancelled()) throw CancellationError();
            if (!model.isNull()) {
                model->mayCancel_ = false;
                model->setPhase("Testing the filesystem…");
            }
            QCoro::Task<> previewing = hooks->previewAndClose(manager, url, password, keyFiles, backup.capability);
            co_await std::move(previewing);
            if (token->isCancelled()) throw CancellationError();
            if (!model.isNull()) model->setPhase("Restoring the key block…");
            auto committing = [&] {
                // Set before commit() is called, since a commit that throws may already have
                // written. If withUnmountedStorage fails without calling this lambda, the flag
                // stays false and the plain error text is shown.
                commitStarted = true;
                return prepared->commit();
            };
            co_await withUnmountedStorage(manager, url, committing);
        } catch (...) {
            // Only stored here: C++ forbids co_await inside a catch block, and discard() has to be
            // awaited.
            failure = std::current_exception();
        }
        QCoro::Task<> discarding = prepared->discard();
        co_await std::move(discarding);
    }
    // Comes before the null check, so the task's own copy is wiped even when the model is gone.
    wipeSecret(password);
    if (model.isNull()) co_return;
    if (!failure) {
        model->clearCredentials();
        model->didSucceed_ = true;
    } else if (isCancellation(failure)) {
        // A cancelled run closes the sheet. onFinish() comes last because its handler may release
        // the model.
        model->clearCredentials();
        model->resetOperationState();
        model->onFinish();
        co_return;
    } else if (!commitStarted) {
        // commit() was not called, so the entries are kept for another try.
        model->errorMessage_ = userFacingErrorText(failure);
    } else {
        model->errorMessage_ = restoreText(
                                   "Restoring the key block did not finish. The header may have changed. Do not retry "
                                   "automatically.") +
                               "\n" + userFacingErrorText(failure);
    }
    model->resetOperationState();
}

void StorageHeaderRestoreModel::setPhase(const char* key) {
    phase_ = restoreText(key);
    Q_EMIT changed();
}

// phase_ keeps its last text; whether it is shown depends on isWorking_.
void StorageHeaderRestoreModel::resetOperationState() {
    isWorking_ = false;
    mayCancel_ = false;
    isCancelling_ = false;
    cancellation_.reset();
    Q_EMIT changed();
}

void StorageHeaderRestoreModel::cancel() {
    if (isWorking_) {
        if (!mayCancel_ || isCancelling_) return;
        // Set before setPhase() emits changed(), so that the view disables Cancel in the same
        // refresh.
        isCancelling_ = true;
        setPhase("Cancelling…");
        if (cancellation_) cancellation_->cancel();
        return;
    }
    clearCredentials();
    onFinish();
}

void StorageHeaderRestoreModel::clearCredentials() {
    wipeSecret(password_);
    password_.clear();
    keyFiles_.clear();
    backup_.reset();
    Q_EMIT changed();
}

}  // namespace tessarine
