/*
 * Runs one key-block backup for the sheet and keeps the state the sheet shows. backUp() copies the
 * credential and starts performStorageHeaderBackup, which runs storageHeaderBackupTask inside
 * withUnmountedStorage and then writes the outcome back to the model. The task reads the bytes,
 * asks for a destination and saves, and cancel() can act only during the reading. Both coroutines
 * hold the model through a QPointer and must test it after each co_await before touching it.
 */
#include "app/ui/storagekeys/storage_header_backup_model.h"

#include "app/runtime/error_texts.h"
#include "app/runtime/password_bytes.h"
#include "app/runtime/secret_string.h"
#include "app/volumes/local_mount_support.h"
#include "app/volumes/storage_key_file_selection.h"
#include "app/volumes/unmounted_storage.h"
#include "base/errors/cancellation_error.h"
#include "base/memory/wipe_secret.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

// The backup bytes of one run, wiped however the run ends.
struct HeldBackup {
    std::vector<uint8_t> bytes;
    HeldBackup() = default;
    HeldBackup(const HeldBackup&) = delete;
    HeldBackup& operator=(const HeldBackup&) = delete;
    // Copying is deleted above, so these are the only bytes this struct has to wipe, on return and
    // on a throw alike.
    ~HeldBackup() { wipeInPlace(bytes); }
};

}  // namespace

StorageHeaderBackupModel::StorageHeaderBackupModel(SavedStorageItem item, VolumeManager& manager,
                                                   std::shared_ptr<Hooks> hooks, QObject* parent)
    : QObject(parent), item_(std::move(item)), manager_(manager), hooks_(std::move(hooks)) {}

StorageHeaderBackupModel::~StorageHeaderBackupModel() { wipeSecret(password_); }

void StorageHeaderBackupModel::setPassword(std::string value) {
    // The old password is wiped before the assignment, which could otherwise release its buffer
    // with the bytes still in it.
    wipeSecret(password_);
    password_ = std::move(value);
    Q_EMIT changed();
}

void StorageHeaderBackupModel::setKeyFiles(std::vector<StorageKeyFileSelection> value) {
    keyFiles_ = std::move(value);
    Q_EMIT changed();
}

bool StorageHeaderBackupModel::canBackUp() const {
    // A success is final for this model: `didSucceed_` is never set back, so a second backup needs
    // a new one.
    return !isWorking_ && !didSucceed_ && item_.storageType == StorageCreationType::container && item_.url &&
           isValidStoragePasswordBytes(password_);
}

// True when idle. While working it is true only during the reading, and turns false once
// cancelling has begun.
bool StorageHeaderBackupModel::canCancel() const { return !isWorking_ || (canInterrupt_ && !isCancelling_); }

void StorageHeaderBackupModel::backUp() {
    if (!canBackUp() || !item_.url) return;
    // The run gets its own copy, because the field can be edited or wiped while the backup is
    // going on.
    std::string password = password_;
    KeyFiles keyFiles = capabilitiesOf(keyFiles_);
    // A new token for each run, so an earlier cancel cannot stop a later backup.
    cancellation_ = std::make_shared<TVCSectorOpenCancellation>(randomUuid(), false, std::nullopt);
    isWorking_ = true;
    canInterrupt_ = true;
    isCancelling_ = false;
    errorMessage_.reset();
    Q_EMIT changed();
    performStorageHeaderBackup(QPointer<StorageHeaderBackupModel>(this), *item_.url, std::move(password),
                               std::move(keyFiles), cancellation_);
}

// The hooks in order. The running backup holds the model weakly: a model
// released meanwhile (its sheet closed) hears nothing, and the bytes are
// wiped all the same.
QCoro::Task<> storageHeaderBackupTask(QPointer<StorageHeaderBackupModel> model,
                                      std::shared_ptr<StorageHeaderBackupModel::Hooks> hooks, StorageURL url,
                                      std::string password, StorageHeaderBackupModel::KeyFiles keyFiles,
                                      StorageHeaderBackupModel::Cancellation token) {
    HeldBackup backup;
    QCoro::Task<std::vector<uint8_t>> reading = hooks->prepare(url, password, std::move(keyFiles), token);
    // prepare() took the password by value, so this copy can be wiped before the wait begins.
    wipeSecret(password);
    backup.bytes = co_await std::move(reading);
    if (token->isCancelled()) throw CancellationError();
    if (model.isNull()) throw CancellationError();
    // From here cancel() does nothing, and the user backs out through the destination panel
    // instead.
    model->canInterrupt_ = false;
    Q_EMIT model->changed();
    QCoro::Task<std::optional<StorageURL>> choosing = hooks->chooseDestination(url, model->presentationWindow);
    const std::optional<StorageURL> destination = co_await std::move(choosing);
    // No destination counts as a cancellation, so it ends the run without an error message.
    if (!destination || token->isCancelled()) throw CancellationError();
    QCoro::Task<> saving = hooks->save(std::span<const uint8_t>(backup.bytes), *destination);
    co_await std::move(saving);
    // No signal here: resetOperationState() emits changed() once the storage wrapper has finished.
    if (!model.isNull()) model->savedURL_ = destination;
}

QCoro::Task<> performStorageHeaderBackup(QPointer<StorageHeaderBackupModel> model, StorageURL url, std::string password,
                                         StorageHeaderBackupModel::KeyFiles keyFiles,
                                         StorageHeaderBackupModel::Cancellation token) {
    // Read before the first co_await, as the model may be gone afterwards. QCoro tasks start at
    // once, so this still runs inside backUp().
    VolumeManager& manager = model->manager_;
    auto steps = [model, hooks = model->hooks_, url, password, keyFiles, token]() mutable {
        return storageHeaderBackupTask(model, hooks, url, std::move(password), std::move(keyFiles), token);
    };
    // The lambda has its own copy by now, and this one would otherwise stay in the frame for the
    // whole run.
    wipeSecret(password);
    std::exception_ptr failure;
    try {
        co_await withUnmountedStorage(manager, url, std::move(steps));
    } catch (...) {
        // Kept for later, so that the one null check below covers success and failure alike.
        failure = std::current_exception();
    }
    if (model.isNull()) co_return;
    if (!failure) {
        model->clearCredentials();
        model->didSucceed_ = true;
    } else if (isCancellation(failure)) {
        model->clearCredentials();
        model->resetOperationState();
        // Comes last, after the state is reset, because it may close the sheet and release the
        // model; the return keeps the code below from touching it.
        model->onFinish();
        co_return;
    } else {
        // The credentials are kept on this path, so the user can try again without typing them
        // anew.
        model->errorMessage_ = userFacingErrorText(failure);
    }
    model->resetOperationState();
}

void StorageHeaderBackupModel::resetOperationState() {
    isWorking_ = false;
    canInterrupt_ = false;
    isCancelling_ = false;
    cancellation_.reset();
    Q_EMIT changed();
}

void StorageHeaderBackupModel::cancel() {
    if (isWorking_) {
        if (!canInterrupt_ || isCancelling_) return;
        isCancelling_ = true;
        // This only asks the run to stop. `isWorking_` stays true until the task has ended and the
        // state is reset.
        if (cancellation_) cancellation_->cancel();
        Q_EMIT changed();
        return;
    }
    clearCredentials();
    onFinish();
}

void StorageHeaderBackupModel::clearCredentials() {
    wipeSecret(password_);
    password_.clear();
    keyFiles_.clear();
    Q_EMIT changed();
}

}  // namespace tessarine
