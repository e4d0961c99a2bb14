/*
 * Drives the wizard that creates a hidden volume inside a container, through the steps main,
 * settings, password and success. A public method checks its preconditions, copies the credentials
 * it needs and starts a coroutine, which calls the hooks and reports back through a QPointer. The
 * first inspection yields mainCredential_, inspection_ and the size bounds, and all later steps
 * build on these. Adding a protected volume inspects again and replaces the bounds. Every
 * operation that finds its model still there ends in endWork(), which makes the model idle again.
 */
#include "app/ui/storagekeys/storage_hidden_creation_model.h"

#include <QCoreApplication>

#include <algorithm>
#include <cerrno>

#include "app/runtime/error_texts.h"
#include "app/runtime/mount_texts.h"
#include "app/runtime/password_bytes.h"
#include "app/runtime/secret_string.h"
#include "app/volumes/unmounted_storage.h"
#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "base/memory/wipe_secret.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/interface/errors/tvc_sector_failure.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

using Model = StorageHiddenCreationModel;
using Credential = StorageHiddenCredential;
using Credentials = std::vector<StorageHiddenCredential>;

// Below this many MiB the byte count fits 64 bits.
constexpr uint64_t kSizeLimitMiB = uint64_t(1) << 44;

// The key is the English text itself, which Qt returns unchanged when no translation is installed.
std::string wizardModelText(const char* key) {
    return QCoreApplication::translate("StorageHiddenCreationModel", key).toStdString();
}

// Resetting alone would release the password without overwriting it. The empty optional left
// behind is what later checks such as !mainCredential_ test for.
void wipe(std::optional<Credential>& credential) {
    if (credential) wipeSecret(credential->password);
    credential.reset();
}

void wipe(Credentials& credentials) {
    for (Credential& credential : credentials) wipeSecret(credential.password);
    credentials.clear();
}

// Wipes the passwords a running operation carries when it ends without
// handing them to the model.
struct CarriedCredentials {
    // A reference, so the destructor sees the list as it is at the end: once its content was
    // handed to the model and the list cleared, nothing is left to wipe. The list must be declared
    // before the guard, because locals are destroyed in reverse order.
    Credentials& list;
    ~CarriedCredentials() { wipe(list); }
};

// Rethrows the stored exception just to learn its type. Two error types can report a wrong
// password; every other exception counts as a different failure.
bool isWrongPassword(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const StorageError& error) {
        return error.kind() == StorageError::Kind::invalidPassword;
    } catch (const TVCSectorFailure& error) {
        return error.isInvalidPassword();
    } catch (...) {
        return false;
    }
}

// The inspection of a cancellable operation, refused once its token was
// cancelled and when the engine found no room.
QCoro::Task<StorageHiddenInspection> vettedInspection(std::shared_ptr<Model::Hooks> hooks, VolumeManager* manager,
                                                      StorageURL url, std::optional<StorageSourceAccess> expected,
                                                      Credential main, Credentials protecting,
                                                      Model::Cancellation token) {
    // Captures this coroutine's parameters by reference, which works because the frame lives until
    // the awaited call is done.
    auto operation = [&] { return hooks->inspect(url, expected, main, protecting, token); };
    StorageHiddenInspection found = co_await withUnmountedStorage(*manager, url, std::move(operation));
    // An inspection can finish although it was cancelled meanwhile; its result is then dropped and
    // the run counts as cancelled.
    if (token->isCancelled()) throw CancellationError();
    // Equal bounds pass, as exactly one size is then left.
    if (found.info.maximumSize < found.info.minimumSize) throw PlatformError::posix(ENOSPC);
    co_return found;
}

}  // namespace

// Accepts decimal digits with at most one leading plus sign: "+12" gives 12 and "007" gives 7,
// while "", "+", "-5", "1.5" and " 5" give nothing.
std::optional<uint64_t> parseHiddenSizeMiB(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = uint64_t(c - '0');
        // Tests for overflow before it happens. With value at 1844674407370955161, a digit of 5
        // still fits and gives UINT64_MAX, while a digit of 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

StorageHiddenCreationModel::StorageHiddenCreationModel(SavedStorageItem item, VolumeManager& manager,
                                                       std::shared_ptr<Hooks> hooks, QObject* parent)
    : QObject(parent), item_(std::move(item)), manager_(&manager), hooks_(std::move(hooks)) {}

// Covers the credentials kept between operations. The copy a running operation carries is wiped by
// its own guard.
StorageHiddenCreationModel::~StorageHiddenCreationModel() {
    wipe(mainCredential_);
    wipe(protectedCredentials_);
    wipe(createdCredential_);
}

// Like the other setters, this emits changed() even for an equal value and also works during an
// operation. A directly connected handler that writes a value back unconditionally would therefore
// call itself without end.
void StorageHiddenCreationModel::setMainPassword(std::string value) {
    mainPassword_ = SecretString(std::move(value));
    Q_EMIT changed();
}
void StorageHiddenCreationModel::setMainKeys(std::vector<StorageKeyFileSelection> value) {
    mainKeys_ = std::move(value);
    Q_EMIT changed();
}
void StorageHiddenCreationModel::setSizeMiB(std::string value) {
    sizeMiB_ = std::move(value);
    Q_EMIT changed();
}
void StorageHiddenCreationModel::setFileSystem(TVCNativeFileSystem value) {
    fileSystem_ = value;
    Q_EMIT changed();
}
void StorageHiddenCreationModel::setMountNow(bool value) {
    mountNow_ = value;
    Q_EMIT changed();
}
void StorageHiddenCreationModel::setHasAcknowledgedHiddenDataRisk(bool value) {
    hasAcknowledgedHiddenDataRisk_ = value;
    Q_EMIT changed();
}
void StorageHiddenCreationModel::setProtectPassword(std::string value) {
    protectPassword_ = SecretString(std::move(value));
    Q_EMIT changed();
}
void StorageHiddenCreationModel::setProtectKeys(std::vector<StorageKeyFileSelection> value) {
    protectKeys_ = std::move(value);
    Q_EMIT changed();
}
void StorageHiddenCreationModel::setShowingProtection(bool value) {
    showingProtection_ = value;
    Q_EMIT changed();
}
void StorageHiddenCreationModel::setNewPassword(std::string value) {
    newPassword_ = SecretString(std::move(value));
    Q_EMIT changed();
}
void StorageHiddenCreationModel::setRepeatedPassword(std::string value) {
    repeatedPassword_ = SecretString(std::move(value));
    Q_EMIT changed();
}
void StorageHiddenCreationModel::setNewKeys(std::vector<StorageKeyFileSelection> value) {
    newKeys_ = std::move(value);
    Q_EMIT changed();
}

// Ignored during an operation, unlike the setters above.
void StorageHiddenCreationModel::removeNewCertificate() {
    if (isWorking_) return;
    newCertificate_.reset();
    Q_EMIT changed();
}

void StorageHiddenCreationModel::removeProtectPrivateKey() {
    if (isWorking_) return;
    protectPrivateKey_.reset();
    Q_EMIT changed();
}

// The size in bytes, or nothing if the text is no number, lies outside the inclusive bounds or
// does not suit the chosen file system. Both moving on to the password step and creating depend on
// it, so a later change of file system can block either.
std::optional<uint64_t> StorageHiddenCreationModel::requestedSizeBytes() const {
    const std::optional<uint64_t> value = parseHiddenSizeMiB(sizeMiB_);
    // The limit must be tested before the multiplication below, which would wrap around from 2^44
    // MiB on.
    if (!value || *value < minimumMiB_ || *value > maximumMiB_ || *value >= kSizeLimitMiB) return std::nullopt;
    const uint64_t bytes = *value * kMiB;
    if (!TVCNativeFileSystems::supports(fileSystem_, bytes)) return std::nullopt;
    return bytes;
}

// Looks at the typed number alone, even if it lies outside the bounds. With the automatic file
// system 15, 16 and 17 warn, while 14 and 18 do not.
bool StorageHiddenCreationModel::showsLegacyBoundaryWarning() const {
    const std::optional<uint64_t> value = parseHiddenSizeMiB(sizeMiB_);
    return fileSystem_ == TVCNativeFileSystem::automatic && value && *value >= 15 && *value <= 17;
}

bool StorageHiddenCreationModel::canCalculateFreeSpace() const {
    return !isWorking_ && step_ == Step::main && item_.storageType == StorageCreationType::container && item_.url &&
           isValidStoragePasswordBytes(mainPassword_.view());
}

bool StorageHiddenCreationModel::canContinueToPassword() const {
    return !isWorking_ && step_ == Step::settings && requestedSizeBytes();
}

// An open key panel blocks this too, so a check cannot start while the private key is still being
// chosen. The limit counts the volumes already accepted, not the one being entered.
bool StorageHiddenCreationModel::canAddProtection() const {
    return !isWorking_ && !isChoosingProtectionKey_ && step_ == Step::settings &&
           protectedCount_ < kMaximumProtectedCount && isValidStoragePasswordBytes(protectPassword_.view());
}

// The size is tested again here because the text and the file system can change after the settings
// step. Key files and the certificate are optional.
bool StorageHiddenCreationModel::canCreateHiddenVolume() const {
    return !isWorking_ && !isChoosingCertificate_ && step_ == Step::password && requestedSizeBytes() &&
           hasAcknowledgedHiddenDataRisk_ && isValidStoragePasswordBytes(newPassword_.view()) &&
           canonicallyEqual(newPassword_.view(), repeatedPassword_.view());
}

// Creating and opening set isWorking_ without making a token, so they cannot be cancelled. When
// idle, cancelling means closing and is always possible.
bool StorageHiddenCreationModel::canCancel() const { return !isWorking_ || (cancellation_ && !isCancelling_); }

// Must run before the coroutine starts, which reads cancellation_ from the model. Each operation
// gets a new token, so an earlier cancel has no effect on it.
void StorageHiddenCreationModel::beginOperation(const char* phase) {
    cancellation_ = std::make_shared<TVCSectorOpenCancellation>(randomUuid(), false, std::nullopt);
    isWorking_ = true;
    isCancelling_ = false;
    errorMessage_.reset();
    phase_ = wizardModelText(phase);
    Q_EMIT changed();
}

// The state is reset before onFinish(), whose handler may release the model. Callers therefore use
// the model no more after this.
void StorageHiddenCreationModel::endWork(bool finishing) {
    isWorking_ = false;
    isCancelling_ = false;
    cancellation_.reset();
    Q_EMIT changed();
    if (finishing) onFinish();
}

// Rounds inwards, so that every whole MiB value in range lies within the byte bounds: a minimum of
// 1.5 MiB becomes 2, a maximum of 10.7 MiB becomes 10. The two can cross when the room is under a
// MiB wide, and then no size is accepted.
void StorageHiddenCreationModel::takeBounds(const StorageHiddenInspection& inspection) {
    minimumMiB_ = inspection.info.minimumSize / kMiB + (inspection.info.minimumSize % kMiB != 0 ? 1 : 0);
    maximumMiB_ = inspection.info.maximumSize / kMiB;
}

// List and count are cleared together, as protectedCount_ has to match the number of accepted
// credentials.
void StorageHiddenCreationModel::forgetProtected() {
    wipe(protectedCredentials_);
    protectedCount_ = 0;
}

void StorageHiddenCreationModel::calculateFreeSpace() {
    if (!canCalculateFreeSpace()) return;
    // Copied before beginOperation() emits changed(), so a handler that edits the fields cannot
    // alter what is inspected.
    Credential main{std::string(mainPassword_.view()), capabilitiesOf(mainKeys_), {}};
    beginOperation("Calculating free space…");
    runFreeSpaceCalculation(QPointer<Model>(this), *item_.url, std::move(main));
}

// The running operations hold the model weakly: a model released meanwhile
// (its window closed) hears nothing of the outcome.
QCoro::Task<> runFreeSpaceCalculation(QPointer<Model> model, StorageURL url, Credential main) {
    // A list of one, so that the same guard serves here as for the protected credentials.
    Credentials carried{std::move(main)};
    const CarriedCredentials wiped{carried};
    std::optional<StorageHiddenInspection> found;
    std::exception_ptr failure;
    try {
        // The model is read before the first suspension, while it still exists. No access is
        // expected yet, since this is the inspection that first records one.
        QCoro::Task<StorageHiddenInspection> inspecting = vettedInspection(
            model->hooks_, model->manager_, url, std::nullopt, carried.front(), {}, model->cancellation_);
        found = co_await std::move(inspecting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (model.isNull()) co_return;
    if (failure) {
        const bool cancelled = isCancellation(failure);
        // Cancelling here clears the entries and closes the wizard. After another error the step
        // and the typed password stay, so the user can try again.
        if (cancelled) {
            model->clearCredentials();
        } else {
            model->errorMessage_ = userFacingErrorText(failure);
        }
        model->endWork(cancelled);
        co_return;
    }
    wipe(model->mainCredential_);
    model->mainCredential_ = std::move(carried.front());
    carried.clear();
    // The bounds are taken before the next line moves the inspection away.
    model->takeBounds(*found);
    model->inspection_ = std::move(found);
    // Suggests half of the maximum but not less than the minimum: bounds 2 and 101 give 50, bounds
    // 10 and 12 give 10. If the file system does not support that size, the minimum is tried
    // instead.
    model->sizeMiB_ = std::to_string(std::max(model->minimumMiB_, model->maximumMiB_ / 2));
    if (!model->requestedSizeBytes()) model->sizeMiB_ = std::to_string(model->minimumMiB_);
    // From here on mainCredential_ holds the password and keys, so the entry fields are emptied.
    model->mainPassword_.wipe();
    model->mainKeys_.clear();
    model->errorMessage_.reset();
    model->step_ = Model::Step::settings;
    model->endWork(false);
}

void StorageHiddenCreationModel::addProtection() {
    if (!canAddProtection() || !item_.url || !mainCredential_ || !inspection_) return;
    Credential candidate{std::string(protectPassword_.view()), capabilitiesOf(protectKeys_), {}};
    if (protectPrivateKey_) candidate.privateKeys.push_back(protectPrivateKey_->capability);
    // Works on a copy of the accepted list plus the new entry, so a failed check leaves the
    // accepted volumes and their bounds as they were. All of them are inspected together, because
    // the free room depends on the whole set.
    Credentials candidates = protectedCredentials_;
    candidates.push_back(std::move(candidate));
    beginOperation("Checking existing hidden volume…");
    protectionError_.reset();
    // A second signal, because beginOperation() emitted before the old error was removed.
    Q_EMIT changed();
    runProtectionCheck(QPointer<Model>(this), *item_.url, std::move(candidates));
}

QCoro::Task<> runProtectionCheck(QPointer<Model> model, StorageURL url, Credentials candidates) {
    const CarriedCredentials wiped{candidates};
    std::optional<StorageHiddenInspection> found;
    std::exception_ptr failure;
    try {
        QCoro::Task<StorageHiddenInspection> inspecting =
            vettedInspection(model->hooks_, model->manager_, url, model->inspection_->access, *model->mainCredential_,
                             candidates, model->cancellation_);
        found = co_await std::move(inspecting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (model.isNull()) co_return;
    if (failure) {
        // Unlike in the free-space calculation, cancelling only closes the protection entry; the
        // wizard stays on its settings step.
        if (isCancellation(failure)) {
            model->dismissProtection();
        } else {
            model->protectionError_ = userFacingErrorText(failure);
        }
        model->endWork(false);
        co_return;
    }
    model->takeBounds(*found);
    model->inspection_ = std::move(found);
    // The old list is wiped before it is replaced. Its entries are not lost, as candidates
    // contains copies of them.
    model->forgetProtected();
    model->protectedCredentials_ = std::move(candidates);
    candidates.clear();
    model->protectedCount_ = int64_t(model->protectedCredentials_.size());
    // Keeps the user's size as long as it fits the new bounds. If 50 was entered and the maximum
    // drops to 30, the size falls back to the minimum.
    if (!model->requestedSizeBytes()) model->sizeMiB_ = std::to_string(model->minimumMiB_);
    model->dismissProtection();
    model->endWork(false);
}

// Empties the entry fields only; volumes already accepted stay protected.
void StorageHiddenCreationModel::dismissProtection() {
    showingProtection_ = false;
    protectPassword_.wipe();
    protectKeys_.clear();
    protectPrivateKey_.reset();
    protectionError_.reset();
    Q_EMIT changed();
}

// The flag prevents a second panel and is cleared by any answer, including one without a choice,
// which keeps the earlier key. Errors go to protectionError_, not to errorMessage_.
void StorageHiddenCreationModel::chooseProtectionPrivateKey() {
    if (isWorking_ || isChoosingProtectionKey_ || !openPanel) return;
    isChoosingProtectionKey_ = true;
    Q_EMIT changed();
    QPointer<Model> self(this);
    openPanel(wizardModelText("Select private key (PKCS#12)"), {"p12", "pfx"}, [self](PanelAnswer answer) {
        if (self.isNull()) return;
        self->isChoosingProtectionKey_ = false;
        if (answer.failure) {
            self->protectionError_ = userFacingErrorText(answer.failure);
        } else if (answer.selection) {
            self->protectPrivateKey_ = std::move(answer.selection);
            self->protectionError_.reset();
        }
        Q_EMIT self->changed();
    });
}

// Works like the private-key panel, but its flag blocks canCreateHiddenVolume() and its errors go
// to errorMessage_.
void StorageHiddenCreationModel::chooseNewCertificate() {
    if (isWorking_ || isChoosingCertificate_ || !openPanel) return;
    isChoosingCertificate_ = true;
    Q_EMIT changed();
    QPointer<Model> self(this);
    openPanel(wizardModelText("Select public certificate (DER)"), {"cer", "der"}, [self](PanelAnswer answer) {
        if (self.isNull()) return;
        self->isChoosingCertificate_ = false;
        if (answer.failure) {
            self->errorMessage_ = userFacingErrorText(answer.failure);
        } else if (answer.selection) {
            self->newCertificate_ = std::move(answer.selection);
            self->errorMessage_.reset();
        }
        Q_EMIT self->changed();
    });
}

void StorageHiddenCreationModel::continueToPassword() {
    if (isWorking_ || step_ != Step::settings || !requestedSizeBytes()) return;
    errorMessage_.reset();
    step_ = Step::password;
    Q_EMIT changed();
}

// From the password step only the new volume's secrets are dropped. From the settings step
// everything is, including the inspection, so the free space must be calculated again. In the
// other steps just the error message goes.
void StorageHiddenCreationModel::goBack() {
    if (isWorking_) return;
    errorMessage_.reset();
    if (step_ == Step::password) {
        newPassword_.wipe();
        repeatedPassword_.wipe();
        newKeys_.clear();
        newCertificate_.reset();
        step_ = Step::settings;
    } else if (step_ == Step::settings) {
        clearCredentials();
        inspection_.reset();
        step_ = Step::main;
    }
    Q_EMIT changed();
}

void StorageHiddenCreationModel::createHiddenVolume() {
    if (!canCreateHiddenVolume() || !item_.url || !mainCredential_ || !inspection_) return;
    const std::optional<uint64_t> size = requestedSizeBytes();
    if (!size) return;
    Credential added{std::string(newPassword_.view()), capabilitiesOf(newKeys_), {}};
    std::optional<TVCKeyFileCapability> certificate;
    if (newCertificate_) certificate = newCertificate_->capability;
    // Set directly instead of through beginOperation(), so there is no token and canCancel() stays
    // false until the work ends.
    isWorking_ = true;
    errorMessage_.reset();
    phase_ = wizardModelText("Creating and formatting hidden volume…");
    Q_EMIT changed();
    runHiddenCreation(QPointer<Model>(this), *item_.url, std::move(added), std::move(certificate), *size);
}

namespace {

QCoro::Task<> createThroughHooks(QPointer<Model> model, std::shared_ptr<Model::Hooks> hooks, VolumeManager* manager,
                                 StorageURL url, StorageSourceAccess expected, Credential main, Credential added,
                                 Credentials protecting, uint64_t size, TVCNativeFileSystem fileSystem,
                                 std::optional<TVCKeyFileCapability> certificate) {
    auto operation = [&]() -> QCoro::Task<> {
        // The file system as it is when the engine is called.
        const TVCNativeFileSystem chosen = model ? model->fileSystem() : fileSystem;
        if (!certificate) return hooks->create(url, expected, main, added, protecting, size, chosen);
        // An error rather than a fallback to create(), which would make the volume without the
        // chosen certificate.
        if (!hooks->hasCreateWithCertificate()) throw PlatformError::posix(ENOTSUP);
        return hooks->createWithCertificate(url, expected, main, added, protecting, size, chosen, *certificate);
    };
    co_await withUnmountedStorage(*manager, url, std::move(operation));
}

}  // namespace

QCoro::Task<> runHiddenCreation(QPointer<Model> model, StorageURL url, Credential added,
                                std::optional<TVCKeyFileCapability> certificate, uint64_t size) {
    Credentials carried{std::move(added)};
    const CarriedCredentials wiped{carried};
    std::exception_ptr failure;
    try {
        // All arguments are read from the model before the first suspension, so the creation goes
        // on even if the window closes.
        QCoro::Task<> creating = createThroughHooks(
            model, model->hooks_, model->manager_, url, model->inspection_->access, *model->mainCredential_,
            carried.front(), model->protectedCredentials_, size, model->fileSystem_, std::move(certificate));
        co_await std::move(creating);
    } catch (...) {
        failure = std::current_exception();
    }
    if (model.isNull()) co_return;
    if (failure) {
        model->errorMessage_ = userFacingErrorText(failure);
        model->newPassword_.wipe();
        model->repeatedPassword_.wipe();
        // After a wrong password the inspection and main credential are kept and the user stays on
        // the password step. Any other failure drops them and returns to the first step, where the
        // free space must be calculated anew.
        if (isWrongPassword(failure)) {
            model->step_ = Model::Step::password;
        } else {
            model->inspection_.reset();
            wipe(model->mainCredential_);
            model->newKeys_.clear();
            model->newCertificate_.reset();
            model->forgetProtected();
            model->step_ = Model::Step::main;
        }
        model->endWork(false);
        co_return;
    }
    const bool opening = model->mountNow_;
    model->clearCredentials();
    model->step_ = Model::Step::success;
    if (!opening) {
        model->endWork(false);
        co_return;
    }
    // Must follow clearCredentials(), which wipes createdCredential_ too. It is kept only when
    // mounting was asked for, so otherwise openCreatedHiddenVolume() has nothing to open.
    model->createdCredential_ = std::move(carried.front());
    carried.clear();
    QCoro::Task<bool> openingTask = openCreatedPart(model);
    const bool opened = co_await std::move(openingTask);
    if (model.isNull()) co_return;
    // Closes the wizard if the volume opened. If not, the success step stays with its error
    // message.
    model->endWork(opened);
}

// Opens the created part with the kept credential; whether it opened.
QCoro::Task<bool> openCreatedPart(QPointer<Model> model) {
    if (!model->item_.url || !model->createdCredential_) co_return false;
    model->phase_ = wizardModelText("Opening hidden volume…");
    Q_EMIT model->changed();
    const std::shared_ptr<Model::Hooks> hooks = model->hooks_;
    std::exception_ptr failure;
    try {
        QCoro::Task<> mounting = hooks->mount(*model->manager_, *model->item_.url, *model->createdCredential_);
        co_await std::move(mounting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (model.isNull()) co_return false;
    if (failure) {
        model->errorMessage_ = userFacingErrorText(failure);
        co_return false;
    }
    // Reached only after a successful mount; after a failure the credential stays for another
    // attempt.
    wipe(model->createdCredential_);
    co_return true;
}

// Tries again after a mount that failed following creation, using the credential kept from then.
void StorageHiddenCreationModel::openCreatedHiddenVolume() {
    if (isWorking_ || step_ != Step::success || !createdCredential_) return;
    isWorking_ = true;
    errorMessage_.reset();
    Q_EMIT changed();
    runHiddenOpening(QPointer<Model>(this));
}

QCoro::Task<> runHiddenOpening(QPointer<Model> model) {
    QCoro::Task<bool> opening = openCreatedPart(model);
    const bool opened = co_await std::move(opening);
    if (model.isNull()) co_return;
    model->endWork(opened);
}

void StorageHiddenCreationModel::cancel() {
    if (!canCancel()) return;
    if (isWorking_) {
        // Only sets the token. The running coroutine notices it and ends the operation, and until
        // then canCancel() refuses a second call.
        isCancelling_ = true;
        cancellation_->cancel();
        Q_EMIT changed();
        return;
    }
    clearCredentials();
    onFinish();
}

// Leaves the step, size and inspection alone; goBack() resets the inspection itself. The risk has
// to be acknowledged again before another creation.
void StorageHiddenCreationModel::clearCredentials() {
    mainPassword_.wipe();
    mainKeys_.clear();
    wipe(mainCredential_);
    newPassword_.wipe();
    repeatedPassword_.wipe();
    newKeys_.clear();
    newCertificate_.reset();
    protectPassword_.wipe();
    protectKeys_.clear();
    protectPrivateKey_.reset();
    forgetProtected();
    wipe(createdCredential_);
    hasAcknowledgedHiddenDataRisk_ = false;
    Q_EMIT changed();
}

}  // namespace tessarine
