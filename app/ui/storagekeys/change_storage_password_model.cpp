/*
 * Holds what the user typed for a password change or an added password, decides when it may be
 * submitted, and runs the operation as a coroutine. submit() copies the input into a
 * StoragePasswordRequest, runStoragePasswordOperation awaits the hook that callHook picks, and
 * success, failure and cancellation all pass through endWork. isWorking_ spans that path and keeps
 * a second submit out. An add can also carry hidden access methods, collected one at a time
 * through the protection entry and covered by a confirmation that canSubmit() demands. Password
 * strings are wiped before they are replaced or cleared.
 */
#include "app/ui/storagekeys/change_storage_password_model.h"

#include <QCoreApplication>

#include <algorithm>

#include "app/runtime/error_texts.h"
#include "app/runtime/password_bytes.h"
#include "app/runtime/secret_string.h"
#include "base/errors/cancellation_error.h"
#include "base/memory/wipe_secret.h"
#include "engine/interface/errors/storage_error.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

// The key doubles as the fallback text: translate() returns its source text when no translation is
// installed.
std::string modelText(const char* key) {
    return QCoreApplication::translate("ChangeStoragePasswordModel", key).toStdString();
}

bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Failures are reported under this same kind, so only the title and body tell them from a success.
ImportantNotificationEvent longOperationFinished(std::string title, std::string body) {
    ImportantNotificationEvent event;
    event.kind = ImportantNotificationEvent::Kind::longOperationFinished;
    event.title = std::move(title);
    event.body = std::move(body);
    return event;
}

}  // namespace

// Declared here because submit() calls it ahead of its definition. The class names it a friend,
// which lets it reach the private callHook and finish methods.
QCoro::Task<> runStoragePasswordOperation(QPointer<ChangeStoragePasswordModel> model, StoragePasswordRequest request);

ChangeStoragePasswordModel::ChangeStoragePasswordModel(SavedStorageItem item, StoragePasswordOperation operation,
                                                       std::shared_ptr<Hooks> hooks,
                                                       NotifyImportantEvent notifyImportantEvent, QObject* parent)
    : QObject(parent),
      item_(std::move(item)),
      operation_(operation),
      hooks_(std::move(hooks)),
      notifyImportantEvent_(std::move(notifyImportantEvent)) {}

// Covers a sheet released with input still in it. The fields are wiped one by one because
// clearEnteredCredentials() would emit changed() from an object that is going away.
ChangeStoragePasswordModel::~ChangeStoragePasswordModel() {
    wipeSecret(currentPassword_);
    wipeSecret(newPassword_);
    wipeSecret(verifyPassword_);
    wipeSecret(hiddenPassword_);
    wipeSecret(protectingPassword_);
    for (StorageHiddenCredential& credential : protectedHiddenCredentials_) wipeSecret(credential.password);
}

// A string is wiped before the new value replaces it, since move assignment may free the old
// buffer with its characters still in memory. The strings that pass through here are passwords;
// flags and key-file lists skip the wipe. changed() fires even for an equal value, so a listener
// that writes back has to compare first.
template <class T>
void ChangeStoragePasswordModel::assign(T& field, T value) {
    if constexpr (std::is_same_v<T, std::string>) wipeSecret(field);
    field = std::move(value);
    Q_EMIT changed();
}

void ChangeStoragePasswordModel::setAddsToHiddenVolume(bool value) { assign(addsToHiddenVolume_, value); }
void ChangeStoragePasswordModel::setProtectsHiddenPasswords(bool value) { assign(protectsHiddenPasswords_, value); }
void ChangeStoragePasswordModel::setHasConfirmedHiddenPasswords(bool value) {
    assign(hasConfirmedHiddenPasswords_, value);
}
void ChangeStoragePasswordModel::setShowingHiddenProtection(bool value) { assign(showingHiddenProtection_, value); }
void ChangeStoragePasswordModel::setProtectingPassword(std::string value) {
    assign(protectingPassword_, std::move(value));
}
void ChangeStoragePasswordModel::setProtectingKeys(std::vector<StorageKeyFileSelection> value) {
    assign(protectingKeys_, std::move(value));
}
void ChangeStoragePasswordModel::setExistingKeyFiles(std::vector<StorageKeyFileSelection> value) {
    assign(existingKeyFiles_, std::move(value));
}
void ChangeStoragePasswordModel::setNewKeyFiles(std::vector<StorageKeyFileSelection> value) {
    assign(newKeyFiles_, std::move(value));
}
void ChangeStoragePasswordModel::setCurrentPassword(std::string value) { assign(currentPassword_, std::move(value)); }
void ChangeStoragePasswordModel::setNewPassword(std::string value) { assign(newPassword_, std::move(value)); }
void ChangeStoragePasswordModel::setVerifyPassword(std::string value) { assign(verifyPassword_, std::move(value)); }

void ChangeStoragePasswordModel::setHiddenPassword(std::string value) {
    // Withdrawn before assign() emits, so a listener that redraws on changed() sees the new
    // password and the cleared confirmation together. One more character typed after confirming
    // means confirming again.
    hasConfirmedHiddenPasswords_ = false;
    assign(hiddenPassword_, std::move(value));
}

void ChangeStoragePasswordModel::setHiddenKeyFiles(std::vector<StorageKeyFileSelection> value) {
    hasConfirmedHiddenPasswords_ = false;
    assign(hiddenKeyFiles_, std::move(value));
}

void ChangeStoragePasswordModel::removeProtectionPrivateKey() {
    // An open panel could still deliver a key after the removal, so this waits until the panel has
    // answered.
    if (isWorking_ || isChoosingProtectionPrivateKey_) return;
    protectingPrivateKey_.reset();
    protectionFactorError_.reset();
    Q_EMIT changed();
}

// The tests run in order and the first that fails supplies the text. Empty fields are passed over,
// so an untouched form shows no hint although canSubmit() is false.
std::optional<std::string> ChangeStoragePasswordModel::validationMessage() const {
    // Lengths are in bytes: four two-byte letters make 8 and pass the lower limit, while seven
    // ASCII letters make 7 and do not. A change is not held to these limits here.
    if (operation_ == StoragePasswordOperation::add && !newPassword_.empty() &&
        (newPassword_.size() < 8 || newPassword_.size() > kMaximumStoragePasswordBytes || holdsNul(newPassword_))) {
        return modelText("Use a new password of 8 to 511 UTF-8 bytes without a NUL character.");
    }
    if (operation_ == StoragePasswordOperation::change && !newPassword_.empty() && newPassword_ == currentPassword_) {
        return modelText("The new password must be different from the current password.");
    }
    // A half-typed repetition already counts as a mismatch: "pass" against "password" shows the
    // hint until the last letter is in.
    if (!verifyPassword_.empty() && verifyPassword_ != newPassword_) {
        return modelText("The new passwords do not match.");
    }
    return std::nullopt;
}

// Serves the primary button and submit() alike. Beyond the hints of validationMessage() it refuses
// empty fields, an unconfirmed hidden part and, for an add, a storage that is not a container.
bool ChangeStoragePasswordModel::canSubmit() const {
    if (isWorking_) return false;
    const bool adding = operation_ == StoragePasswordOperation::add;
    if (adding && addsToHiddenVolume_ && !isValidStoragePasswordBytes(hiddenPassword_)) return false;
    // Either switch makes the confirmation compulsory, however many protection entries there are,
    // zero included.
    if (adding && (addsToHiddenVolume_ || protectsHiddenPasswords_) && !hasConfirmedHiddenPasswords_) return false;
    if (currentPassword_.empty() || newPassword_.empty()) return false;
    if (!adding && newPassword_ == currentPassword_) return false;
    if (newPassword_ != verifyPassword_) return false;
    if (adding) {
        if (item_.storageType != StorageCreationType::container) return false;
        if (newPassword_.size() < 8 || newPassword_.size() > kMaximumStoragePasswordBytes) return false;
        // The current password has only the upper bound, so an existing one of 5 bytes can still
        // authorise an add.
        if (currentPassword_.size() > kMaximumStoragePasswordBytes) return false;
        if (holdsNul(newPassword_) || holdsNul(currentPassword_)) return false;
    }
    return true;
}

void ChangeStoragePasswordModel::submit() {
    if (!canSubmit() || !item_.url) return;
    // Set before changed() goes out, so listeners already find the form locked and a second Return
    // press stops at the check above.
    isWorking_ = true;
    isCancelling_ = false;
    // A new token for this run, so an earlier cancellation cannot stop it. Only an add passes the
    // token on, which matches cancel() ignoring a change.
    cancellation_ = std::make_shared<TVCSectorOpenCancellation>(randomUuid(), false, std::nullopt);
    errorMessage_.reset();
    Q_EMIT changed();

    // The request owns copies of the passwords, so the run does not depend on the fields once it
    // has started.
    StoragePasswordRequest request;
    request.url = *item_.url;
    request.operation = operation_;
    request.currentPassword = currentPassword_;
    request.newPassword = newPassword_;
    request.currentKeyFiles = capabilitiesOf(existingKeyFiles_);
    request.newKeyFiles = capabilitiesOf(newKeyFiles_);
    if (operation_ == StoragePasswordOperation::add) {
        if (addsToHiddenVolume_)
            request.hidden = StorageHiddenCredential{hiddenPassword_, capabilitiesOf(hiddenKeyFiles_), {}};
        if (addsToHiddenVolume_ || protectsHiddenPasswords_) request.protectedCredentials = protectedHiddenCredentials_;
        request.cancellation = cancellation_;
    }
    // Nothing awaits the returned task, so the coroutine has to settle success and failure itself.
    runStoragePasswordOperation(QPointer<ChangeStoragePasswordModel>(this), std::move(request));
}

// Forwards the hook's task without awaiting it. The hooks take their arguments by value, so what
// they receive does not refer to `request`, which is gone once this returns.
QCoro::Task<> ChangeStoragePasswordModel::callHook(StoragePasswordRequest request) const {
    if (request.operation == StoragePasswordOperation::change) {
        return hooks_->changePassword(request.url, request.currentPassword, request.newPassword);
    }
    // Tested before the protected list because an add to a hidden volume may carry protected
    // entries too; the other order would send it to the main-volume hook.
    if (request.hidden) {
        return hooks_->addHiddenPassword(request.url, request.currentPassword, request.newPassword,
                                         request.currentKeyFiles, request.newKeyFiles, *request.hidden,
                                         request.protectedCredentials, request.cancellation);
    }
    if (!request.protectedCredentials.empty()) {
        return hooks_->addProtectedMainPassword(request.url, request.currentPassword, request.newPassword,
                                                request.currentKeyFiles, request.newKeyFiles,
                                                request.protectedCredentials, request.cancellation);
    }
    return hooks_->addPassword(request.url, request.currentPassword, request.newPassword, request.currentKeyFiles,
                               request.newKeyFiles, request.cancellation);
}

// The running operation holds the model weakly: a model released meanwhile
// (its sheet closed) hears nothing of the outcome.
QCoro::Task<> runStoragePasswordOperation(QPointer<ChangeStoragePasswordModel> model, StoragePasswordRequest request) {
    std::exception_ptr failure;
    try {
        co_await model->callHook(std::move(request));
    } catch (...) {
        // Only kept here, so that the one null check below guards both outcomes before the model
        // is touched again.
        failure = std::current_exception();
    }
    if (model.isNull()) co_return;
    if (!failure) {
        model->finishSucceeded();
        co_return;
    }
    // Rethrown to sort it by type. The first matching handler wins, so the two specific ones stand
    // ahead of std::exception.
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        // A cancelled add leaves no error text and sends no notification. onFinish comes last
        // because it may close the sheet and release the model with it.
        model->clearEnteredCredentials();
        model->endWork();
        model->onFinish();
    } catch (const StorageError& error) {
        model->finishFailed(error.description());
    } catch (const std::exception& error) {
        model->finishFailed(userFacingErrorText(error));
    } catch (...) {
        model->finishFailed(storageOpenErrorText(failure));
    }
}

// Emits once with the form unlocked, so didSucceed_ or errorMessage_ has to be set before this is
// called.
void ChangeStoragePasswordModel::endWork() {
    isWorking_ = false;
    isCancelling_ = false;
    cancellation_.reset();
    Q_EMIT changed();
}

void ChangeStoragePasswordModel::finishSucceeded() {
    // This emits changed() while isWorking_ is still true and didSucceed_ still false: listeners
    // first see an empty, locked form, and the success state only with endWork().
    clearEnteredCredentials();
    didSucceed_ = true;
    const bool changing = operation_ == StoragePasswordOperation::change;
    notifyImportantEvent_(
        longOperationFinished(modelText(changing ? "Storage password changed" : "Storage password added"),
                              modelText(changing ? "The encrypted storage now uses the new password."
                                                 : "The existing and new passwords can both open the storage.")));
    endWork();
}

// The typed input stays, unlike after success or cancellation, so the user can correct it and
// submit again; the next submit() drops the message. The notification points to the application
// instead of carrying the error text.
void ChangeStoragePasswordModel::finishFailed(std::string message) {
    errorMessage_ = std::move(message);
    const bool changing = operation_ == StoragePasswordOperation::change;
    notifyImportantEvent_(longOperationFinished(
        modelText(changing ? "Storage password could not be changed" : "Storage password could not be added"),
        modelText("Open Tessarine Mount to review the error and try again.")));
    endWork();
}

// Only asks for the stop: isWorking_ holds until the hook returns. An add that completes
// regardless takes the normal success path, and endWork() resets isCancelling_.
void ChangeStoragePasswordModel::cancel() {
    if (!isWorking_ || operation_ != StoragePasswordOperation::add || isCancelling_) return;
    isCancelling_ = true;
    if (cancellation_) cancellation_->cancel();
    Q_EMIT changed();
}

// Each wipe comes before its clear(), because clear() only sets the length to zero and can leave
// the characters in the buffer. The two switches keep their state, and the single changed() comes
// from resetProtectionEntry().
void ChangeStoragePasswordModel::clearEnteredCredentials() {
    wipeSecret(currentPassword_);
    wipeSecret(newPassword_);
    wipeSecret(verifyPassword_);
    wipeSecret(hiddenPassword_);
    currentPassword_.clear();
    newPassword_.clear();
    verifyPassword_.clear();
    hiddenPassword_.clear();
    existingKeyFiles_.clear();
    newKeyFiles_.clear();
    hiddenKeyFiles_.clear();
    hasConfirmedHiddenPasswords_ = false;
    // Done here and not through clearProtectedHiddenCredentials(), which returns early while
    // isWorking_ is true, as it is when an operation has just ended.
    for (StorageHiddenCredential& credential : protectedHiddenCredentials_) wipeSecret(credential.password);
    protectedHiddenCredentials_.clear();
    protectedHiddenCount_ = 0;
    resetProtectionEntry();
}

void ChangeStoragePasswordModel::addsToHiddenVolumeChanged() {
    hasConfirmedHiddenPasswords_ = false;
    if (addsToHiddenVolume_) {
        // Adding to a hidden volume always brings protection of the hidden passwords with it; the
        // call below then emits changed().
        protectsHiddenPasswords_ = true;
        protectsHiddenPasswordsChanged();
        return;
    }
    wipeSecret(hiddenPassword_);
    hiddenPassword_.clear();
    hiddenKeyFiles_.clear();
    for (StorageHiddenCredential& credential : protectedHiddenCredentials_) wipeSecret(credential.password);
    protectedHiddenCredentials_.clear();
    protectedHiddenCount_ = 0;
    Q_EMIT changed();
}

void ChangeStoragePasswordModel::protectsHiddenPasswordsChanged() {
    hasConfirmedHiddenPasswords_ = false;
    // Entries survive while the hidden volume is the target, because submit() sends them for that
    // switch as well.
    if (!protectsHiddenPasswords_ && !addsToHiddenVolume_) clearProtectedHiddenCredentials();
    Q_EMIT changed();
}

bool ChangeStoragePasswordModel::canAddProtectedHiddenPassword() const {
    // With 255 entries one more fits; at 256 the entry is refused.
    return !isWorking_ && !isChoosingProtectionPrivateKey_ && protectedHiddenCount_ < kMaximumProtectedCredentials &&
           isValidStoragePasswordBytes(protectingPassword_);
}

// Copies the password into the credential, after which resetProtectionEntry() wipes the typed
// original, closes the entry and emits changed().
void ChangeStoragePasswordModel::addProtectedHiddenPassword() {
    if (!canAddProtectedHiddenPassword()) return;
    StorageHiddenCredential credential{protectingPassword_, capabilitiesOf(protectingKeys_), {}};
    if (protectingPrivateKey_) credential.privateKeys.push_back(protectingPrivateKey_->capability);
    protectedHiddenCredentials_.push_back(std::move(credential));
    // The count mirrors the size of the list and has to follow each change to it, because the
    // limit check and the sheet read the count.
    protectedHiddenCount_ = int64_t(protectedHiddenCredentials_.size());
    // The confirmation was given for the shorter list.
    hasConfirmedHiddenPasswords_ = false;
    resetProtectionEntry();
}

void ChangeStoragePasswordModel::resetProtectionEntry() {
    // Turning this off closes the entry's window in the sheet and makes an answer from a panel
    // still open go unused.
    showingHiddenProtection_ = false;
    wipeSecret(protectingPassword_);
    protectingPassword_.clear();
    protectingKeys_.clear();
    protectingPrivateKey_.reset();
    protectionFactorError_.reset();
    Q_EMIT changed();
}

// The answer arrives later. Until then the flag holds off a second panel, the removal of the key
// and the adding of the entry.
void ChangeStoragePasswordModel::chooseProtectionPrivateKey() {
    if (isWorking_ || isChoosingProtectionPrivateKey_ || !openPanel) return;
    isChoosingProtectionPrivateKey_ = true;
    Q_EMIT changed();
    // The panel may outlive the sheet, so its completion holds the model weakly.
    QPointer<ChangeStoragePasswordModel> self(this);
    openPanel(modelText("Select private key (PKCS#12)"), {"p12", "pfx"}, [self](PanelAnswer answer) {
        if (self.isNull()) return;
        self->isChoosingProtectionPrivateKey_ = false;
        // If the entry was closed in the meantime, the answer is dropped, so no key is left in a
        // closed entry. An answer with neither failure nor selection keeps the former key and
        // error text.
        if (self->showingHiddenProtection_) {
            if (answer.failure) {
                try {
                    std::rethrow_exception(answer.failure);
                } catch (const std::exception& error) {
                    self->protectionFactorError_ = userFacingErrorText(error);
                } catch (...) {
                    self->protectionFactorError_ = storageOpenErrorText(answer.failure);
                }
            } else if (answer.selection) {
                self->protectingPrivateKey_ = std::move(answer.selection);
                self->protectionFactorError_.reset();
            }
        }
        Q_EMIT self->changed();
    });
}

void ChangeStoragePasswordModel::clearProtectedHiddenCredentials() {
    // While an add runs, the entries shown stay the ones it was given.
    if (isWorking_) return;
    for (StorageHiddenCredential& credential : protectedHiddenCredentials_) wipeSecret(credential.password);
    protectedHiddenCredentials_.clear();
    protectedHiddenCount_ = 0;
    Q_EMIT changed();
}

}  // namespace tessarine
