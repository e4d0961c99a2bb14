/*
 * Holds the state of the new-storage sheet and runs the creation it describes. Setters store a
 * value, repair the fields that depend on it and emit changed(); the validation methods derive
 * messages from that state, and canCreate() combines them into one gate. create() copies the
 * inputs into CreationValues and starts runNewStorageCreation(), which creates, then saves to the
 * library, then mounts, and ends in success or in finishFailed(). Methods that wait on a panel or
 * on blocking work hold a QPointer and check it afterwards, because the model may be deleted
 * meanwhile.
 */
#include "app/ui/newstorage/new_container_model.h"

#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "app/runtime/blocking_work.h"
#include "app/runtime/error_texts.h"
#include "app/runtime/secret_string.h"
#include "app/ui/dialogs/storage_file_open_panel.h"
#include "app/ui/newstorage/creation_progress_relay.h"
#include "app/ui/newstorage/grapheme_text.h"
#include "app/ui/newstorage/password_generator.h"
#include "app/ui/newstorage/password_strength.h"
#include "app/volumes/smb_write_policy.h"
#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "base/memory/wipe_secret.h"
#include "engine/interface/policy/storage_build_policy_error.h"
#include "engine/session/storage_creation_control.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

// `key` is the English text itself: translate() returns it unchanged when no translation is
// installed.
std::string modelText(const char* key) { return QCoreApplication::translate("NewContainerModel", key).toStdString(); }

// The operations' random source as the password generator takes it.
RandomByteSource randomSource(std::shared_ptr<NewStorageOperations> operations) {
    // The returned source shares ownership of the operations, so it stays usable on work that
    // outlives the model.
    return [operations = std::move(operations)](void* buffer, std::size_t length) {
        return operations->randomBytes(buffer, length);
    };
}

constexpr int64_t kMinimumContainerMB = 10;
constexpr uint64_t kBytesPerMB = 1048576;
// Taken off the container size before the file system is asked whether it supports what remains.
constexpr uint64_t kContainerHeaderBytes = 4096;
// Refused in every mode, while the next one is refused only together with XTS.
constexpr uint32_t kUnusableAlgorithm = 230;
constexpr uint32_t kAlgorithmWithoutXTS = 176;
constexpr uint32_t kLargestIterationCount = 999999999;
constexpr std::size_t kDescriptionUTF16Units = 20;
constexpr std::size_t kDescriptionUTF8Bytes = 49;
// The first limit covers the raw text with its spaces, the second what is left without them: 128
// digits make a salt of at most 64 bytes.
constexpr std::size_t kLongestSaltText = 256;
constexpr std::size_t kLongestSaltDigits = 128;
constexpr int kGeneratedPasswordLength = 24;

// Keeps sizeMB * kBytesPerMB within 64 bits. The largest size accepted is 17592186044415; one more
// would wrap to 0 bytes.
bool containerSizeFits(int64_t sizeMB) {
    return sizeMB >= 0 && uint64_t(sizeMB) <= std::numeric_limits<uint64_t>::max() / kBytesPerMB;
}

bool isUsablePair(uint32_t algorithm, TVCStorageCreationMode mode) {
    if (algorithm == kUnusableAlgorithm) return false;
    return !(algorithm == kAlgorithmWithoutXTS && mode == TVCStorageCreationMode::xts);
}

// A decimal unsigned 32-bit number with an optional leading "+".
std::optional<uint32_t> parseIterations(const std::string& text) {
    std::string_view digits(text);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // The limit is tested after each digit, so the value is below 2^32 before the next
        // multiplication and the 64-bit sum cannot wrap. "4294967295" is accepted; "4294967296"
        // fails on its last digit.
        value = value * 10 + uint64_t(c - '0');
        if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    return uint32_t(value);
}

// Stricter than the parser: 0 and numbers of ten digits parse but are refused here.
bool isUsableIterationCount(const std::optional<uint32_t>& count) {
    return count && *count >= 1 && *count <= kLargestIterationCount;
}

// Compares text, not numbers: "0256" parses to 256 but does not qualify.
bool allowsEncryptedHeader(const std::string& iterations) { return iterations == "256" || iterations == "16384"; }

int hexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    // Callers test for a negative result, since 0 is a valid digit.
    return -1;
}

// An error's own description, without a recovery suggestion.
std::string localizedDescription(const std::exception& error) {
    // Errors of the program's own base type carry a description; for others what() is the only
    // text.
    if (const auto* described = dynamic_cast<const Error*>(&error)) return described->description();
    return error.what();
}

}  // namespace

bool mountAfterCreatingPreference(const UserDefaults& defaults) {
    // A preference that was never set counts as yes.
    return defaults.boolValue("MountAfterCreating").value_or(true);
}

// Puts " 2" before the last extension: "disk.img" gives "disk 2.img", "a.b.c" gives "a.b 2.c". A
// name without a dot, or with its only dot in front such as ".disk", gets it at the end.
std::string alternativeStorageName(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name + " 2";
    return name.substr(0, dot) + " 2" + name.substr(dot);
}

bool isFileExistsCreationError(const std::exception& error, bool created) {
    // Once the storage exists, the same error code can only come from a later step, and another
    // name would not help.
    if (created) return false;
    const auto* platform = dynamic_cast<const PlatformError*>(&error);
    return platform && platform->errorDomain() == kPOSIXErrorDomain && platform->errorCode() == EEXIST;
}

// What Create captured; later edits of the sheet do not reach it.
struct NewContainerModel::CreationValues {
    StorageURL destination = StorageURL::fileURL("");
    std::string password;
    uint64_t sizeInBytes = 0;
    std::optional<TVCAdvancedCreationRequest> request;
    TVCNativeFileSystem fileSystem = TVCNativeFileSystem::automatic;
    bool addToLibrary = false;
    bool mount = false;
    // Shared with the model's creationControl_, through which cancel() reaches the running work.
    std::shared_ptr<StorageCreationControl> control;
    // Empty until create() fills it, because the relay needs the model and its callback.
    std::optional<CreationProgressRelay> progress;
    // Runs when the last holder of the shared values lets go, so the password copy is wiped on
    // success, failure and cancellation alike.
    ~CreationValues() { wipeSecret(password); }
};

// Without archive support the kind is container whatever the caller passed; with it, a missing
// kind falls back to the default taken from `defaults`.
NewContainerModel::NewContainerModel(std::optional<StorageCreationType> storageType, bool supportsTVA,
                                     bool mountAfterCreating, NotifyImportantEvent notifyImportantEvent,
                                     std::shared_ptr<NewStorageOperations> operations, const UserDefaults& defaults,
                                     QObject* parent)
    : QObject(parent),
      supportsTVA_(supportsTVA),
      storageType_(supportsTVA ? storageType.value_or(defaultStorageCreationType(supportsTVA, defaults))
                               : StorageCreationType::container),
      mountAfterCreating_(mountAfterCreating),
      notifyImportantEvent_(std::move(notifyImportantEvent)),
      operations_(std::move(operations)) {}

NewContainerModel::~NewContainerModel() {
    wipeSecret(password_);
    wipeSecret(verify_);
}

// Stores the value and emits changed() only if it differs. The result tells the setter whether
// dependent fields need a reset. A setter that assigns several fields emits several times, so
// listeners can see the states in between.
template <class T>
bool NewContainerModel::assign(T& field, T value) {
    if (field == value) return false;
    field = std::move(value);
    Q_EMIT changed();
    return true;
}

void NewContainerModel::setStorageType(StorageCreationType value) {
    if (!assign(storageType_, value)) return;
    // The chosen file carries the extension of the previous kind, so it is dropped with the
    // switch.
    setDestination(std::nullopt);
    // Needed as well: setDestination() returns before clearing the message when no destination was
    // set.
    assign(errorMessage_, std::optional<std::string>());
    if (value == StorageCreationType::archive) {
        // Custom protection and the file system choice apply to containers, so an archive must not
        // carry over earlier settings.
        setUseCustomProtection(false);
        assign(fileSystem_, TVCNativeFileSystem::automatic);
    }
}

void NewContainerModel::setDestination(std::optional<StorageURL> value) {
    // Choosing the same URL again changes nothing: after a name clash needsAnotherName_ stays set
    // and canCreate() keeps refusing until the destination differs.
    if (!assign(destination_, std::move(value))) return;
    assign(needsAnotherName_, false);
    assign(errorMessage_, std::optional<std::string>());
}

void NewContainerModel::setSizeMB(int64_t value) { assign(sizeMB_, value); }
void NewContainerModel::setFileSystem(TVCNativeFileSystem value) { assign(fileSystem_, value); }
void NewContainerModel::setPassword(std::string value) { assign(password_, std::move(value)); }
void NewContainerModel::setVerify(std::string value) { assign(verify_, std::move(value)); }
void NewContainerModel::setShowPasswords(bool value) { assign(showPasswords_, value); }
void NewContainerModel::setMountAfterCreating(bool value) { assign(mountAfterCreating_, value); }
void NewContainerModel::setAddToSavedStorages(bool value) { assign(addToSavedStorages_, value); }
void NewContainerModel::setShowAdvancedProtection(bool value) { assign(showAdvancedProtection_, value); }
void NewContainerModel::setIsChoosingKeyFiles(bool value) { assign(isChoosingKeyFiles_, value); }
void NewContainerModel::setKeyFiles(std::vector<StorageKeyFileSelection> value) {
    // Goes around assign(), so changed() is emitted even for an equal list.
    keyFiles_ = std::move(value);
    Q_EMIT changed();
}
void NewContainerModel::setAlgorithmID(uint32_t value) { assign(algorithmID_, value); }
void NewContainerModel::setMode(TVCStorageCreationMode value) { assign(mode_, value); }
void NewContainerModel::setContainerDescription(std::string value) { assign(containerDescription_, std::move(value)); }
void NewContainerModel::setSaltHex(std::string value) { assign(saltHex_, std::move(value)); }

void NewContainerModel::setUseCustomProtection(bool value) {
    assign(useCustomProtection_, value);
    // The clean-up below runs even if the option was already off. It drops key files, certificate
    // and header encryption; algorithm, mode, hash, iterations, salt and description stay for the
    // next time the option is turned on.
    if (value) return;
    if (!keyFiles_.empty()) setKeyFiles({});
    if (publicCertificate_) {
        publicCertificate_.reset();
        Q_EMIT changed();
    }
    assign(encryptHeader_, false);
}

// Here the header choice wins: turning it on with "1000" iterations changes them to "16384", while
// "256" is kept. The nested setIterations() then finds an allowed count and leaves the flag on.
void NewContainerModel::setEncryptHeader(bool value) {
    assign(encryptHeader_, value);
    if (value && !allowsEncryptedHeader(iterations_)) setIterations("16384");
}

// Here the typed count wins: editing "16384" to "1638" turns header encryption off, and typing the
// 4 again does not turn it back on.
void NewContainerModel::setIterations(std::string value) {
    assign(iterations_, std::move(value));
    if (encryptHeader_ && !allowsEncryptedHeader(iterations_)) assign(encryptHeader_, false);
}

void NewContainerModel::setHashID(uint32_t value) {
    // A salt must have the digest length of its hash, so the old one is cleared. A new one is not
    // drawn here; until regenerateSalt() runs or one is typed, validation fails for a hash with a
    // nonzero digest length.
    if (assign(hashID_, value)) assign(saltHex_, std::string());
}

// Points into creationMetadata_ and is null while that is empty or lists no such id. Do not keep
// the pointer across a change of the metadata.
const TVCStorageCreationAlgorithm* NewContainerModel::selectedAlgorithm() const {
    if (!creationMetadata_) return nullptr;
    for (const TVCStorageCreationAlgorithm& algorithm : creationMetadata_->algorithms) {
        if (algorithm.id == algorithmID_) return &algorithm;
    }
    return nullptr;
}

const TVCStorageCreationHash* NewContainerModel::selectedHash() const {
    if (!creationMetadata_) return nullptr;
    for (const TVCStorageCreationHash& hash : creationMetadata_->hashes) {
        if (hash.id == hashID_) return &hash;
    }
    return nullptr;
}

// Null means malformed text; empty text gives an empty vector. The length is not matched to the
// hash here, which is left to the callers.
std::optional<std::vector<uint8_t>> NewContainerModel::parsedSalt() const {
    // Bounds the text before it is converted and scanned.
    if (saltHex_.size() > kLongestSaltText) return std::nullopt;
    QString digits = QString::fromStdString(saltHex_);
    digits.removeIf([](QChar c) { return c.isSpace(); });
    // An odd count would leave a half byte, and the loop below reads digits[i + 1] without a check
    // of its own.
    if (digits.toUtf8().size() > qsizetype(kLongestSaltDigits) || digits.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> bytes;
    bytes.reserve(std::size_t(digits.size() / 2));
    for (qsizetype i = 0; i < digits.size(); i += 2) {
        const int high = hexDigit(digits[i]);
        const int low = hexDigit(digits[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // "0a F3" becomes the bytes 10 and 243: 0 << 4 | 10, then 15 << 4 | 3.
        bytes.push_back(uint8_t(high << 4 | low));
    }
    return bytes;
}

bool NewContainerModel::passwordTooShort() const { return isPasswordTooShort(password_); }

bool NewContainerModel::passwordTooLongForContainer() const {
    // The upper limit binds containers; an archive password of the same length passes.
    return storageType_ == StorageCreationType::container && isPasswordTooLongForContainer(password_);
}

// A container size below the minimum gives no message here, but canCreate() still refuses it.
std::optional<std::string> NewContainerModel::sizeValidationMessage() const {
    if (storageType_ == StorageCreationType::archive || sizeMB_ < kMinimumContainerMB) return std::nullopt;
    // Both ends are included: 14 and 18 pass, 15, 16 and 17 do not.
    if (sizeMB_ >= 15 && sizeMB_ <= 17)
        return modelText(
            "The legacy creator does not support this size boundary. Choose less than 15 MiB or more than 17 MiB.");
    if (fileSystem_ == TVCNativeFileSystem::automatic) return std::nullopt;
    // The overflow test must come first, as it guards the multiplication after it. The subtraction
    // cannot go below zero because the size is at least 10 here: 10 * 1048576 - 4096 = 10481664
    // bytes.
    if (!containerSizeFits(sizeMB_) ||
        !TVCNativeFileSystems::supports(fileSystem_, uint64_t(sizeMB_) * kBytesPerMB - kContainerHeaderBytes))
        return modelText("The selected file system does not support this size. Choose a different size.");
    return std::nullopt;
}

// Returns the first problem found, in the order of the checks. No message does not mean ready: it
// is also the answer while metadata loads or a salt is being drawn, so advancedCreationRequest()
// tests those two flags itself.
std::optional<std::string> NewContainerModel::protectionValidationMessage() const {
    if (!useCustomProtection_ || storageType_ == StorageCreationType::archive) return std::nullopt;
    const TVCStorageCreationAlgorithm* algorithm = selectedAlgorithm();
    const TVCStorageCreationHash* hash = selectedHash();
    if (!algorithm || !hash) {
        if (metadataError_) return metadataError_;
        if (!isLoadingMetadata_) return modelText("Loading protection settings…");
        return std::nullopt;
    }
    // The engine's list and the refused pairs are both consulted, since a mode can be listed and
    // still be refused.
    if (std::find(algorithm->modes.begin(), algorithm->modes.end(), mode_) == algorithm->modes.end() ||
        !isUsablePair(algorithmID_, mode_))
        return modelText("Creation with this algorithm and mode is not working in the current engine.");
    const std::optional<uint32_t> count = parseIterations(iterations_);
    if (!isUsableIterationCount(count)) return modelText("Enter a positive iteration count of up to 9 digits.");
    // The setters keep flag and count in step by text; this checks the number that is really sent.
    if (encryptHeader_ && *count != 256 && *count != 16384)
        return modelText("An encrypted header requires 256 or 16384 iterations.");
    // Both limits are needed. Seventeen characters of three bytes each are only 17 UTF-16 units
    // but 51 bytes, so they fail; sixteen take 48 bytes and pass.
    if (std::size_t(QString::fromStdString(containerDescription_).size()) > kDescriptionUTF16Units ||
        containerDescription_.size() > kDescriptionUTF8Bytes || containerDescription_.find('\0') != std::string::npos)
        return modelText("The description is too long for this container format.");
    const std::optional<std::vector<uint8_t>> salt = parsedSalt();
    // The salt must be exactly as long as the digest: a 32-byte digest needs 64 hexadecimal
    // digits.
    if (!salt || std::ptrdiff_t(salt->size()) != hash->digestBytes) {
        // A missing salt is no user error while one is on its way.
        if (isGeneratingSalt_) return std::nullopt;
        return modelText("Generate a salt or enter the required number of hexadecimal bytes.");
    }
    return std::nullopt;
}

// Builds the request afresh from the current fields. canCreate() uses it as a test and create()
// for its value, so whatever passes the gate can also be built.
std::optional<TVCAdvancedCreationRequest> NewContainerModel::advancedCreationRequest() const {
    if (!useCustomProtection_ || storageType_ != StorageCreationType::container) return std::nullopt;
    // The validation message alone is not enough, because it is empty during loading and salt
    // generation.
    if (protectionValidationMessage() || isLoadingMetadata_ || isGeneratingSalt_) return std::nullopt;
    const TVCStorageCreationHash* hash = selectedHash();
    if (!selectedAlgorithm() || !hash) return std::nullopt;
    std::optional<std::vector<uint8_t>> salt = parsedSalt();
    if (!salt || std::ptrdiff_t(salt->size()) != hash->digestBytes) return std::nullopt;
    const std::optional<uint32_t> count = parseIterations(iterations_);
    if (!isUsableIterationCount(count)) return std::nullopt;
    try {
        TVCAdvancedCreationRequest request{
            TVCStorageCreationOptions(algorithmID_, TVCStorageCreationModes::rawValue(mode_), hashID_, *count,
                                      encryptHeader_, containerDescription_, std::move(*salt)),
            capabilitiesOf(keyFiles_),
            {}};
        if (publicCertificate_) request.publicCertificates.push_back(publicCertificate_->capability);
        return request;
    } catch (const std::exception&) {
        // A rejected option or key file counts as no request, which keeps canCreate() false
        // instead of letting the error out of a const query.
        return std::nullopt;
    }
}

// The single gate for create(), which relies on it: a destination is set, the container size fits
// in 64 bits and no other creation is running.
bool NewContainerModel::canCreate() const {
    const bool container = storageType_ == StorageCreationType::container;
    if (isChoosingPublicCertificate_) return false;
    if (!container && !supportsTVA_) return false;
    if (!destination_) return false;
    if (container && (sizeMB_ < kMinimumContainerMB || !containerSizeFits(sizeMB_))) return false;
    if (sizeValidationMessage()) return false;
    // Counts user-perceived characters, not bytes: four letters of two bytes each take 8 bytes but
    // count as 4.
    if (graphemeCount(password_) < 8) return false;
    if (password_ != verify_) return false;
    if (passwordTooLongForContainer()) return false;
    // An embedded NUL would end the password early wherever it is read as a C string.
    if (password_.find('\0') != std::string::npos) return false;
    // Incomplete custom settings block creation; otherwise create() would go on with no request
    // and the choices would be lost silently.
    if (container && useCustomProtection_ && !advancedCreationRequest()) return false;
    if (isWorking_) return false;
    return !needsAnotherName_;
}

QCoro::Task<> NewContainerModel::chooseDestination() {
    // The local shared pointer keeps the presenter alive while its panel is open, even if the
    // model and its operations go.
    std::shared_ptr<FilePanelPresenter> panels = operations_->panels();
    if (!panels) co_return;
    FilePanelRequest request;
    request.mode = FilePanelRequest::Mode::save;
    request.title = modelText("Choose where to create the storage");
    request.extensions = {std::string(rawValue(storageType_))};
    if (destination_) request.folder = destination_->deletingLastPathComponent().path();
    std::string name = destination_ ? destination_->lastPathComponent() : defaultFileName(storageType_);
    // After a name clash the panel opens with a changed name, for example "disk 2.img" for
    // "disk.img".
    if (needsAnotherName_) name = alternativeStorageName(name);
    request.fileName = name;
    // Read before the wait, so the extension matches the kind the panel was opened for.
    const StorageCreationType kind = storageType_;
    QPointer<NewContainerModel> self(this);
    const std::vector<std::string> chosen = co_await panels->choose(std::move(request));
    // The model may have been deleted while the panel was open. An empty result means nothing was
    // chosen and leaves the earlier destination in place.
    if (!self || chosen.empty()) co_return;
    setDestination(storageURLWithKindExtension(StorageURL::fileURL(chosen.front()), kind));
}

void NewContainerModel::generatePassword() {
    try {
        // A failure throws here, before any setter runs, so the passwords already entered stay as
        // they were.
        std::string generated = generateSecurePassword(kGeneratedPasswordLength, randomSource(operations_));
        setPassword(generated);
        // Both fields get the same text, as canCreate() requires them to match.
        setVerify(std::move(generated));
        setShowPasswords(true);
        assign(errorMessage_, std::optional<std::string>());
    } catch (const std::exception& error) {
        assign(errorMessage_, std::optional<std::string>(modelText("A secure password could not be generated. ") +
                                                         localizedDescription(error)));
    }
}

QCoro::Task<> NewContainerModel::choosePublicCertificate() {
    std::shared_ptr<FilePanelPresenter> panels = operations_->panels();
    if (isWorking_ || isChoosingPublicCertificate_ || !panels) co_return;
    // While this is set canCreate() refuses, so no creation starts with a certificate choice still
    // open, and a second call returns above.
    assign(isChoosingPublicCertificate_, true);
    QPointer<NewContainerModel> self(this);
    std::optional<StorageKeyFileSelection> chosen;
    std::optional<std::string> failure;
    // Named values: g++ 12 cannot take a braced list or a temporary inside co_await.
    const std::string message = modelText("Select public certificate (DER)");
    const std::vector<std::string> extensions = {"cer", "der"};
    try {
        chosen = co_await presentStorageFileOpenPanel(*panels, message, extensions);
    } catch (const std::exception& error) {
        // Kept in a local, since the model must be checked before its fields are written.
        failure = userFacingErrorText(error);
    }
    if (!self) co_return;
    // Reset on every outcome that reaches this point; left set, it would block creation for good.
    assign(isChoosingPublicCertificate_, false);
    if (failure) {
        assign(errorMessage_, std::move(failure));
    } else if (chosen) {
        publicCertificate_ = std::move(chosen);
        // Written directly, so certificate and message change under one signal.
        errorMessage_.reset();
        Q_EMIT changed();
    }
}

void NewContainerModel::removePublicCertificate() {
    // No removal while a creation runs, in step with choosePublicCertificate().
    if (isWorking_ || !publicCertificate_) return;
    publicCertificate_.reset();
    Q_EMIT changed();
}

QCoro::Task<> NewContainerModel::loadCreationMetadata() {
    // Loads once. After a failure creationMetadata_ is still empty, so a later call tries again.
    if (creationMetadata_ || isLoadingMetadata_) co_return;
    assign(isLoadingMetadata_, true);
    QPointer<NewContainerModel> self(this);
    // Captures the operations, not `this`, so the load can finish after the model is gone.
    auto load = [operations = operations_] { return operations->loadMetadata(); };
    std::optional<TVCStorageCreationMetadata> metadata;
    std::optional<std::string> failure;
    try {
        metadata = co_await runBlockingWork(WorkPriority::userInitiated, std::move(load));
    } catch (const std::exception& error) {
        failure = userFacingErrorText(error);
    }
    if (!self) co_return;
    if (failure) {
        assign(metadataError_, std::move(failure));
        assign(isLoadingMetadata_, false);
        co_return;
    }
    creationMetadata_ = std::move(metadata);
    metadataError_.reset();
    Q_EMIT changed();
    // Comes after the metadata is stored, because the digest length is looked up there. The
    // loading flag stays set until the salt is drawn, which holds back advancedCreationRequest().
    co_await regenerateSalt();
    // Checked again: the second wait is another chance for the model to be deleted.
    if (self) assign(isLoadingMetadata_, false);
}

QCoro::Task<> NewContainerModel::regenerateSalt() {
    const TVCStorageCreationHash* hash = selectedHash();
    if (!hash) co_return;
    const Uuid token = randomUuid();
    // Marks this call as the latest. With two overlapping calls, the first finds another token
    // after its wait and gives up.
    saltGeneration_ = token;
    assign(isGeneratingSalt_, true);
    // Copied before the wait: `hash` points into the model's metadata and must not be used after
    // it.
    const uint32_t hashID = hash->id;
    const std::size_t length = std::size_t(hash->digestBytes);
    QPointer<NewContainerModel> self(this);
    auto draw = [source = randomSource(operations_), length] {
        std::vector<uint8_t> bytes(length);
        // The source reports failure as false; the exception carries it through the blocking work
        // to the handler below.
        if (!source(bytes.data(), bytes.size())) throw PlatformError::posix(EIO);
        return bytes;
    };
    std::optional<std::vector<uint8_t>> salt;
    std::optional<std::string> failure;
    try {
        salt = co_await runBlockingWork(WorkPriority::userInitiated, std::move(draw));
    } catch (const std::exception& error) {
        failure = userFacingErrorText(error);
    }
    // An overtaken call leaves isGeneratingSalt_ alone, because the newer call still needs it and
    // will clear it.
    if (!self || !(saltGeneration_ == token)) co_return;
    if (failure) {
        assign(metadataError_, std::move(failure));
    } else if (hashID_ == hashID) {
        // Reached only if the hash is still the one the bytes were drawn for; otherwise their
        // length could be wrong and they are dropped.
        std::string hex;
        for (uint8_t byte : *salt) {
            char digits[3];
            // Two digits per byte plus the ending NUL fill the three characters. Byte 10 gives
            // "0A"; without the padding parsedSalt() would pair the digits wrongly.
            std::snprintf(digits, sizeof digits, "%02X", byte);
            hex += digits;
        }
        assign(saltHex_, std::move(hex));
        assign(metadataError_, std::optional<std::string>());
    }
    assign(isGeneratingSalt_, false);
}

// To be called after the algorithm changes, since setAlgorithmID() leaves the mode alone. A mode
// that still works is kept; otherwise the first usable one in the metadata's order is taken.
void NewContainerModel::normalizeModeForAlgorithm() {
    const TVCStorageCreationAlgorithm* algorithm = selectedAlgorithm();
    if (!algorithm) return;
    const auto usable = std::find_if(algorithm->modes.begin(), algorithm->modes.end(),
                                     [&](TVCStorageCreationMode mode) { return isUsablePair(algorithmID_, mode); });
    // With no usable mode the old one stays, and protectionValidationMessage() reports the pair.
    if (usable == algorithm->modes.end()) return;
    const bool listed = std::find(algorithm->modes.begin(), algorithm->modes.end(), mode_) != algorithm->modes.end();
    if (listed && isUsablePair(algorithmID_, mode_)) return;
    setMode(*usable);
}

// Closes an idle sheet at once. During a creation it only asks the engine to stop: the sheet
// closes later, when the creation ends with a CancellationError and finishFailed() handles it.
void NewContainerModel::cancel() {
    if (!isWorking_) {
        clearSecrets();
        if (onFinish) onFinish();
        return;
    }
    // canCancelCreation_ drops once the storage exists, so a cancel during the library or mount
    // step does nothing. isCancelling_ keeps a second click from repeating the request.
    if (creationControl_ && canCancelCreation_ && !isCancelling_) {
        assign(isCancelling_, true);
        creationControl_->cancel();
    }
}

void NewContainerModel::clearSecrets() {
    // Wiped before clear(), which resets the length but need not overwrite the characters.
    wipeSecret(password_);
    wipeSecret(verify_);
    password_.clear();
    verify_.clear();
    showPasswords_ = false;
    keyFiles_.clear();
    publicCertificate_.reset();
    // One signal for all the fields above, which are written without assign().
    Q_EMIT changed();
}

QCoro::Task<> runNewStorageCreation(TaskOwner<NewContainerModel> owner,
                                    std::shared_ptr<NewContainerModel::CreationValues> values);

void NewContainerModel::create() {
    if (!canCreate() || !destination_) return;
    // Empty when no custom protection is in use; canCreate() has already ruled out an incomplete
    // one.
    std::optional<TVCAdvancedCreationRequest> request = advancedCreationRequest();
    // From here canCreate() is false, so a second click cannot start another creation.
    assign(isWorking_, true);
    assign(isCancelling_, false);
    assign(progress_, 0.0);
    assign(errorMessage_, std::optional<std::string>());

    const bool container = storageType_ == StorageCreationType::container;
    auto values = std::make_shared<CreationValues>();
    values->destination = *destination_;
    values->password = password_;
    // canCreate() has checked that this product fits: 100 becomes 104857600 bytes. An archive
    // passes 0.
    values->sizeInBytes = container ? uint64_t(sizeMB_) * kBytesPerMB : 0;
    values->request = std::move(request);
    values->fileSystem = container ? fileSystem_ : TVCNativeFileSystem::automatic;
    values->addToLibrary = addToSavedStorages_;
    values->mount = mountAfterCreating_;
    const bool scaled = values->fileSystem != TVCNativeFileSystem::automatic;
    // With a chosen file system the engine's fraction fills only nine tenths of the bar, so 0.5
    // shows as 0.45; the last tenth is filled when createStorage() has returned. Fractions that
    // arrive after the work has ended are dropped.
    CreationProgressRelay relay(this, [this, scaled](double fraction) {
        if (isWorking_) assign(progress_, scaled ? fraction * 0.9 : fraction);
    });
    values->control = std::make_shared<StorageCreationControl>([relay](double fraction) { relay.report(fraction); });
    // A second copy of the relay, kept so that the coroutine can call finish() on it.
    values->progress.emplace(relay);
    creationControl_ = values->control;
    assign(canCancelCreation_, true);
    // The closure shares the captured values, so they live as long as the task does.
    startOwnedTask(this, [values](TaskOwner<NewContainerModel> owner) { return runNewStorageCreation(owner, values); });
}

QCoro::Task<> runNewStorageCreation(TaskOwner<NewContainerModel> owner,
                                    std::shared_ptr<NewContainerModel::CreationValues> values) {
    const std::shared_ptr<NewStorageOperations> operations = owner->operations_;
    const bool supportsTVA = owner->supportsTVA_;
    // The exception is stored because finish() must run on both paths before the outcome is
    // handled, and because a handler cannot contain co_await.
    std::exception_ptr failure;
    try {
        co_await operations->createStorage(values->destination, values->password, values->sizeInBytes, values->control,
                                           values->request, values->fileSystem);
    } catch (...) {
        failure = std::current_exception();
    }
    // The engine's work has returned: its last fraction shows before the outcome.
    values->progress->finish();
    if (failure) {
        // `false` says that no storage was created, so an existing file is treated as a name
        // clash.
        owner->finishFailed(failure, false);
        co_return;
    }
    {
        NewContainerModel& model = owner.get();
        model.assign(model.progress_, 1.0);
        // From here the storage exists and there is nothing left to cancel, though isWorking_
        // stays set for the steps below.
        model.assign(model.canCancelCreation_, false);
        model.creationControl_.reset();
    }

    std::optional<std::string> warning;
    if (values->addToLibrary) {
        try {
            co_await operations->addToLibrary(values->destination, supportsTVA);
        } catch (const std::exception& error) {
            // Not fatal: the storage exists, so the mount still goes ahead and the text is shown
            // at the end.
            warning = userFacingErrorText(error);
        }
    }
    if (values->mount) {
        LocalMountRequest request;
        request.url = values->destination;
        request.path = values->destination.path();
        // Uses the captured password, not the model's, which may have been edited since Create.
        request.password = values->password;
        request.readOnly = false;
        // A storage created with key files needs the same ones to open.
        if (values->request) request.keyFiles = values->request->keyFiles;
        try {
            co_await operations->mountLocalStorage(std::move(request));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // `true` tells finishFailed() that the storage exists, which changes the notification
            // and rules out the name clash.
            owner->finishFailed(failure, true);
            co_return;
        }
    }

    NewContainerModel& model = owner.get();
    model.clearSecrets();
    if (warning) {
        // With a warning onFinish is not called, so the sheet stays open to show this text, its
        // secrets already cleared.
        model.assign(
            model.errorMessage_,
            std::optional<std::string>(
                modelText("The storage was created, but it could not be added to Saved Storages. ") + *warning));
        model.notify("Storage creation completed with a warning",
                     "The encrypted storage was created, but it was not added to Saved Storages. Open Tessarine "
                     "Mount for details.");
    } else {
        model.notify("Storage creation completed", "The encrypted storage was created successfully.");
        if (model.onFinish) model.onFinish();
    }
    // The model is still used after onFinish, so that callback must not destroy it directly.
    model.resetCreationState();
}

// A cancellation clears the secrets and closes the sheet without message or notification. Another
// error keeps the sheet open with its inputs, so the user can correct them and try again.
void NewContainerModel::finishFailed(const std::exception_ptr& failure, bool created) {
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        clearSecrets();
        if (onFinish) onFinish();
    } catch (const std::exception& error) {
        showCreationFailure(error, created);
        if (created) {
            notify("Storage creation did not finish",
                   "The encrypted storage was created, but a follow-up step failed. Open Tessarine Mount for "
                   "details.");
        } else {
            notify("Storage creation failed",
                   "Tessarine Mount could not create the encrypted storage. Open the app for details.");
        }
    }
    resetCreationState();
}

void NewContainerModel::showCreationFailure(const std::exception& error, bool created) {
    // Assigned for every failure, so a flag left from an earlier clash is cleared when the new
    // error is a different one.
    assign(needsAnotherName_, isFileExistsCreationError(error, created));
    std::string message;
    if (needsAnotherName_) {
        message = modelText("A file with this name already exists. Choose another name, then click Create again.");
    } else if (const auto* publication = dynamic_cast<const StorageCreationPublicationError*>(&error);
               publication && publication->kind() == StorageCreationPublicationError::Kind::smbCreationDisabled) {
        // This kind is shown with the SMB write policy's own text instead of the publication
        // error's.
        message = SMBAccessPolicyError(SMBAccessPolicyError::Kind::writesDisabled).description();
    } else {
        message = localizedDescription(error);
    }
    assign(errorMessage_, std::optional<std::string>(std::move(message)));
}

// Clears the working flags on every ending. progress_ is left as it is, since create() sets it
// back to 0.
void NewContainerModel::resetCreationState() {
    assign(isWorking_, false);
    assign(isCancelling_, false);
    assign(canCancelCreation_, false);
    creationControl_.reset();
}

void NewContainerModel::notify(const char* title, const char* body) {
    // The callback is optional; without one the outcome shows in the sheet alone.
    if (!notifyImportantEvent_) return;
    ImportantNotificationEvent event;
    event.kind = ImportantNotificationEvent::Kind::longOperationFinished;
    // `title` and `body` are the English source texts, translated here, so callers must pass them
    // untranslated.
    event.title = modelText(title);
    event.body = modelText(body);
    notifyImportantEvent_(event);
}

}  // namespace tessarine
