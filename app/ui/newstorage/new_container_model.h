/*
 * Keeps the inputs for new storage and derives checks and messages from them. A view writes
 * through the setters, hears changed() and reads the state back through the getters, so the model
 * needs to know no widget. The checks are const methods without a stored result of their own. The
 * slow steps are coroutines, and the view does not wait for them: what it shows of their outcome
 * it reads from fields such as the metadata, the error text and the progress.
 */
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/owned_task.h"
#include "app/runtime/storage_creation_type.h"
#include "app/ui/newstorage/new_storage_operations.h"
#include "app/volumes/storage_key_file_selection.h"
#include "base/values/uuid.h"
#include "platform/defaults/user_defaults.h"

namespace tessarine {

// A declaration is enough here, since the class appears in this header only behind a shared_ptr;
// code that uses the control's members needs its full definition.
class StorageCreationControl;

// "MountAfterCreating" of the defaults; true when it was never set.
bool mountAfterCreatingPreference(const UserDefaults& defaults);
// "New Storage.tvc" becomes "New Storage 2.tvc", "notes" becomes "notes 2".
std::string alternativeStorageName(const std::string& name);
// A POSIX EEXIST from a creation that made nothing.
bool isFileExistsCreationError(const std::exception& error, bool created);

// The model of the sheet that creates a new container or archive: the inputs,
// their checks, the protection settings the engine offers, and the creation
// with its library and mount steps. Main actor; every change of a field the
// sheet shows emits changed(). The setters apply the coupling between fields
// after storing the new value.
class NewContainerModel : public QObject {
    Q_OBJECT

public:
    using NotifyImportantEvent = std::function<void(const ImportantNotificationEvent&)>;

    // The type may be absent here, but storageType_ is no optional, so the constructor has to
    // settle on a type.
    NewContainerModel(std::optional<StorageCreationType> storageType, bool supportsTVA, bool mountAfterCreating,
                      NotifyImportantEvent notifyImportantEvent, std::shared_ptr<NewStorageOperations> operations,
                      const UserDefaults& defaults, QObject* parent = nullptr);
    ~NewContainerModel() override;

    // Closes the sheet; set by the window coordinator.
    std::function<void()> onFinish;

    // The getters for strings, vectors and optionals return references into the model. A later
    // change can alter or free what they refer to, so copy a value that must outlast it.
    bool supportsTVA() const noexcept { return supportsTVA_; }
    StorageCreationType storageType() const noexcept { return storageType_; }
    const std::optional<StorageURL>& destination() const noexcept { return destination_; }
    // The view offers another name only while errorMessage() is set as well; this flag alone shows
    // nothing.
    bool needsAnotherName() const noexcept { return needsAnotherName_; }
    int64_t sizeMB() const noexcept { return sizeMB_; }
    TVCNativeFileSystem fileSystem() const noexcept { return fileSystem_; }
    const std::string& password() const noexcept { return password_; }
    const std::string& verify() const noexcept { return verify_; }
    bool showPasswords() const noexcept { return showPasswords_; }
    bool mountAfterCreating() const noexcept { return mountAfterCreating_; }
    bool addToSavedStorages() const noexcept { return addToSavedStorages_; }
    const std::optional<std::string>& errorMessage() const noexcept { return errorMessage_; }
    bool isWorking() const noexcept { return isWorking_; }
    // A fraction and not a percentage: the view clamps it to 0 to 1 and draws 0.25 as 250 of 1000.
    double progress() const noexcept { return progress_; }
    bool isCancelling() const noexcept { return isCancelling_; }
    bool canCancelCreation() const noexcept { return canCancelCreation_; }
    bool showAdvancedProtection() const noexcept { return showAdvancedProtection_; }
    bool useCustomProtection() const noexcept { return useCustomProtection_; }
    // A request flag: while it is true and no editor is open, the view's refresh opens the key
    // files editor, and the view sets it back to false when the editor finishes.
    bool isChoosingKeyFiles() const noexcept { return isChoosingKeyFiles_; }
    const std::vector<StorageKeyFileSelection>& keyFiles() const noexcept { return keyFiles_; }
    const std::optional<StorageKeyFileSelection>& publicCertificate() const noexcept { return publicCertificate_; }
    bool isChoosingPublicCertificate() const noexcept { return isChoosingPublicCertificate_; }
    const std::optional<TVCStorageCreationMetadata>& creationMetadata() const noexcept { return creationMetadata_; }
    const std::optional<std::string>& metadataError() const noexcept { return metadataError_; }
    bool isLoadingMetadata() const noexcept { return isLoadingMetadata_; }
    bool isGeneratingSalt() const noexcept { return isGeneratingSalt_; }
    uint32_t algorithmID() const noexcept { return algorithmID_; }
    TVCStorageCreationMode mode() const noexcept { return mode_; }
    uint32_t hashID() const noexcept { return hashID_; }
    const std::string& iterations() const noexcept { return iterations_; }
    bool encryptHeader() const noexcept { return encryptHeader_; }
    const std::string& containerDescription() const noexcept { return containerDescription_; }
    const std::string& saltHex() const noexcept { return saltHex_; }
    const std::shared_ptr<StorageCreationControl>& creationControl() const noexcept { return creationControl_; }

    // changed() reaches the view by a direct call, so its refresh runs before the setter returns.
    // Code after a setter call must expect the widgets to be updated already.
    void setStorageType(StorageCreationType value);
    void setDestination(std::optional<StorageURL> value);
    void setSizeMB(int64_t value);
    void setFileSystem(TVCNativeFileSystem value);
    void setPassword(std::string value);
    void setVerify(std::string value);
    void setShowPasswords(bool value);
    void setMountAfterCreating(bool value);
    void setAddToSavedStorages(bool value);
    void setShowAdvancedProtection(bool value);
    void setUseCustomProtection(bool value);
    void setIsChoosingKeyFiles(bool value);
    void setKeyFiles(std::vector<StorageKeyFileSelection> value);
    void setAlgorithmID(uint32_t value);
    void setMode(TVCStorageCreationMode value);
    void setHashID(uint32_t value);
    void setIterations(std::string value);
    void setEncryptHeader(bool value);
    void setContainerDescription(std::string value);
    void setSaltHex(std::string value);

    // Derived on every read.
    const TVCStorageCreationAlgorithm* selectedAlgorithm() const;
    // Test for null, as for selectedAlgorithm(): hashID() has a value from the start, while
    // creationMetadata() begins empty.
    const TVCStorageCreationHash* selectedHash() const;
    // The optional tells a text that yields no salt apart from a salt of zero bytes.
    std::optional<std::vector<uint8_t>> parsedSalt() const;
    bool passwordTooShort() const;
    // The view combines this with the storage type before it warns, so the answer alone does not
    // mean that a container is being made.
    bool passwordTooLongForContainer() const;
    std::optional<std::string> sizeValidationMessage() const;
    std::optional<std::string> protectionValidationMessage() const;
    std::optional<TVCAdvancedCreationRequest> advancedCreationRequest() const;
    // The view asks this on every refresh for the Create button and again when Return or Enter is
    // pressed, so it has to stay cheap and free of side effects.
    bool canCreate() const;

    // The save panel; sets the destination when the user confirms.
    QCoro::Task<> chooseDestination();
    void generatePassword();
    QCoro::Task<> choosePublicCertificate();
    // Nothing while a creation runs.
    void removePublicCertificate();
    // The view calls this once, on its first show, and drops the task. Whatever it needs to learn
    // has to arrive through fields and changed().
    QCoro::Task<> loadCreationMetadata();
    QCoro::Task<> regenerateSalt();
    void normalizeModeForAlgorithm();
    // Closes the sheet when nothing runs; else asks the creation to stop.
    void cancel();
    // Starts the creation when canCreate holds; returns at once.
    void create();
    void clearSecrets();

Q_SIGNALS:
    void changed();

private:
    // Stays incomplete in this header; the shared_ptr passed by value to the coroutine keeps the
    // values alive across its suspensions.
    struct CreationValues;
    // A free function gets no `this`; it reaches the model through the owner. The friendship is
    // what lets it name the private CreationValues and touch private members.
    friend QCoro::Task<> runNewStorageCreation(TaskOwner<NewContainerModel> owner,
                                               std::shared_ptr<CreationValues> values);
    // No body here, so it can be instantiated only where its definition is visible.
    template <class T>
    bool assign(T& field, T value);
    // An exception_ptr has to be rethrown before its message can be read, whereas
    // showCreationFailure() takes an exception already caught.
    void finishFailed(const std::exception_ptr& failure, bool created);
    void showCreationFailure(const std::exception& error, bool created);
    void resetCreationState();
    void notify(const char* title, const char* body);

    // This field, storageType_ and mountAfterCreating_ have no default value, so a constructor
    // must set them. Members are initialised in the order declared here: storageType_ may depend
    // on supportsTVA_, not the reverse.
    bool supportsTVA_;
    StorageCreationType storageType_;
    std::optional<StorageURL> destination_;
    bool needsAnotherName_ = false;
    // Need not be a multiple of the stepper's 10: from 64 one step up gives 74.
    int64_t sizeMB_ = 64;
    TVCNativeFileSystem fileSystem_ = TVCNativeFileSystem::automatic;
    std::string password_;
    std::string verify_;
    bool showPasswords_ = false;
    bool mountAfterCreating_;
    bool addToSavedStorages_ = false;
    std::optional<std::string> errorMessage_;
    bool isWorking_ = false;
    double progress_ = 0;
    bool isCancelling_ = false;
    bool canCancelCreation_ = false;
    bool showAdvancedProtection_ = false;
    bool useCustomProtection_ = false;
    bool isChoosingKeyFiles_ = false;
    std::vector<StorageKeyFileSelection> keyFiles_;
    std::optional<StorageKeyFileSelection> publicCertificate_;
    bool isChoosingPublicCertificate_ = false;
    std::optional<TVCStorageCreationMetadata> creationMetadata_;
    std::optional<std::string> metadataError_;
    bool isLoadingMetadata_ = false;
    bool isGeneratingSalt_ = false;
    // The algorithm, mode and hash hold starting values before any metadata is there, so they are
    // no proof that the engine offers them.
    uint32_t algorithmID_ = 240;
    TVCStorageCreationMode mode_ = TVCStorageCreationMode::xts;
    uint32_t hashID_ = 129;
    // Text as typed, not a number, so it can be empty or hold no number at all and must be parsed
    // before use.
    std::string iterations_ = "16384";
    bool encryptHeader_ = false;
    std::string containerDescription_;
    std::string saltHex_;
    std::optional<Uuid> saltGeneration_;
    std::shared_ptr<StorageCreationControl> creationControl_;
    NotifyImportantEvent notifyImportantEvent_;
    std::shared_ptr<NewStorageOperations> operations_;
};

}  // namespace tessarine
