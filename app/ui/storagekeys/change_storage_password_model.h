#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/library/saved_storage_item.h"
#include "app/ui/library/saved_storage_library_error.h"
#include "app/ui/storagekeys/storage_password_request.h"
#include "app/volumes/storage_key_file_selection.h"
#include "app/volumes/volume_types.h"

namespace tessarine {

// The model of the sheet that changes a storage's password or adds one to a
// container: what the user typed, the checks of it, at most one running
// operation, its outcome, and the access methods of hidden parts an add must
// leave usable. Main actor; the storage work is the hooks'. Every change of
// a field the sheet shows emits changed().
class ChangeStoragePasswordModel : public QObject {
    Q_OBJECT

public:
    using KeyFiles = std::vector<TVCKeyFileCapability>;
    using Cancellation = std::shared_ptr<TVCSectorOpenCancellation>;

    // The four storage operations, in this order; main actor.
    class Hooks {
    public:
        virtual ~Hooks() = default;

        virtual QCoro::Task<> changePassword(StorageURL url, std::string current, std::string added) = 0;
        virtual QCoro::Task<> addPassword(StorageURL url, std::string current, std::string added,
                                          KeyFiles currentKeyFiles, KeyFiles addedKeyFiles,
                                          Cancellation cancellation) = 0;
        virtual QCoro::Task<> addHiddenPassword(StorageURL url, std::string current, std::string added,
                                                KeyFiles currentKeyFiles, KeyFiles addedKeyFiles,
                                                StorageHiddenCredential hidden,
                                                std::vector<StorageHiddenCredential> protectedCredentials,
                                                Cancellation cancellation) = 0;
        virtual QCoro::Task<> addProtectedMainPassword(StorageURL url, std::string current, std::string added,
                                                       KeyFiles currentKeyFiles, KeyFiles addedKeyFiles,
                                                       std::vector<StorageHiddenCredential> protectedCredentials,
                                                       Cancellation cancellation) = 0;
    };
    using NotifyImportantEvent = std::function<void(const ImportantNotificationEvent&)>;

    // The answer of the open panel for a private key: a failure, no choice
    // (both empty) or the chosen file.
    struct PanelAnswer {
        std::exception_ptr failure;
        std::optional<StorageKeyFileSelection> selection;
    };
    // Shows an open panel for one file (title, allowed extensions) and calls
    // the completion on the main actor once.
    using OpenPanel = std::function<void(std::string title, std::vector<std::string> extensions,
                                         std::function<void(PanelAnswer)> completion)>;

    // The most hidden-part access methods an add keeps usable.
    static constexpr int64_t kMaximumProtectedCredentials = 256;

    // The sheets of the same operations share `hooks`.
    ChangeStoragePasswordModel(SavedStorageItem item, StoragePasswordOperation operation, std::shared_ptr<Hooks> hooks,
                               NotifyImportantEvent notifyImportantEvent, QObject* parent = nullptr);
    ~ChangeStoragePasswordModel() override;

    // Called when the sheet is finished: after a cancelled add, and by the
    // sheet's closing actions.
    std::function<void()> onFinish = [] {};
    // The private-key panel; none: choosing does nothing.
    OpenPanel openPanel;

    const SavedStorageItem& item() const noexcept { return item_; }
    StoragePasswordOperation operation() const noexcept { return operation_; }

    bool addsToHiddenVolume() const noexcept { return addsToHiddenVolume_; }
    const std::string& hiddenPassword() const noexcept { return hiddenPassword_; }
    const std::vector<StorageKeyFileSelection>& hiddenKeyFiles() const noexcept { return hiddenKeyFiles_; }
    bool hasConfirmedHiddenPasswords() const noexcept { return hasConfirmedHiddenPasswords_; }
    bool protectsHiddenPasswords() const noexcept { return protectsHiddenPasswords_; }
    bool showingHiddenProtection() const noexcept { return showingHiddenProtection_; }
    const std::string& protectingPassword() const noexcept { return protectingPassword_; }
    const std::vector<StorageKeyFileSelection>& protectingKeys() const noexcept { return protectingKeys_; }
    const std::optional<StorageKeyFileSelection>& protectingPrivateKey() const noexcept {
        return protectingPrivateKey_;
    }
    bool isChoosingProtectionPrivateKey() const noexcept { return isChoosingProtectionPrivateKey_; }
    const std::optional<std::string>& protectionFactorError() const noexcept { return protectionFactorError_; }
    int64_t protectedHiddenCount() const noexcept { return protectedHiddenCount_; }
    const std::vector<StorageHiddenCredential>& protectedHiddenCredentials() const noexcept {
        return protectedHiddenCredentials_;
    }
    const std::vector<StorageKeyFileSelection>& existingKeyFiles() const noexcept { return existingKeyFiles_; }
    const std::vector<StorageKeyFileSelection>& newKeyFiles() const noexcept { return newKeyFiles_; }
    const std::string& currentPassword() const noexcept { return currentPassword_; }
    const std::string& newPassword() const noexcept { return newPassword_; }
    const std::string& verifyPassword() const noexcept { return verifyPassword_; }
    bool isWorking() const noexcept { return isWorking_; }
    bool isCancelling() const noexcept { return isCancelling_; }
    const Cancellation& cancellation() const noexcept { return cancellation_; }
    bool didSucceed() const noexcept { return didSucceed_; }
    const std::optional<std::string>& errorMessage() const noexcept { return errorMessage_; }

    // Plain writes of the fields the sheet binds; the switches' reactions
    // are the *Changed() operations the sheet calls after writing them.
    void setAddsToHiddenVolume(bool value);
    void setProtectsHiddenPasswords(bool value);
    void setHasConfirmedHiddenPasswords(bool value);
    void setShowingHiddenProtection(bool value);
    void setProtectingPassword(std::string value);
    void setProtectingKeys(std::vector<StorageKeyFileSelection> value);
    void setExistingKeyFiles(std::vector<StorageKeyFileSelection> value);
    void setNewKeyFiles(std::vector<StorageKeyFileSelection> value);
    void setCurrentPassword(std::string value);
    void setNewPassword(std::string value);
    void setVerifyPassword(std::string value);
    // These also withdraw the confirmation of the hidden access methods.
    void setHiddenPassword(std::string value);
    void setHiddenKeyFiles(std::vector<StorageKeyFileSelection> value);
    // The "Remove" of the private key: not while working or choosing.
    void removeProtectionPrivateKey();

    // The hint under the password fields, none when the input is acceptable.
    std::optional<std::string> validationMessage() const;
    bool canSubmit() const;
    // Starts the operation the input asks for; returns at once.
    void submit();
    // Asks the running add to stop; nothing for a change.
    void cancel();
    // Empties every password, key-file list and the protected list.
    void clearEnteredCredentials();
    void addsToHiddenVolumeChanged();
    void protectsHiddenPasswordsChanged();

    // The entry of one hidden access method to keep.
    bool canAddProtectedHiddenPassword() const;
    void addProtectedHiddenPassword();
    void resetProtectionEntry();
    void chooseProtectionPrivateKey();
    void clearProtectedHiddenCredentials();

Q_SIGNALS:
    void changed();

private:
    template <class T>
    void assign(T& field, T value);
    friend QCoro::Task<> runStoragePasswordOperation(QPointer<ChangeStoragePasswordModel> model,
                                                     StoragePasswordRequest request);
    QCoro::Task<> callHook(StoragePasswordRequest request) const;
    void finishSucceeded();
    void finishFailed(std::string message);
    void endWork();

    SavedStorageItem item_;
    StoragePasswordOperation operation_;
    bool addsToHiddenVolume_ = false;
    std::string hiddenPassword_;
    std::vector<StorageKeyFileSelection> hiddenKeyFiles_;
    bool hasConfirmedHiddenPasswords_ = false;
    bool protectsHiddenPasswords_ = false;
    bool showingHiddenProtection_ = false;
    std::string protectingPassword_;
    std::vector<StorageKeyFileSelection> protectingKeys_;
    std::optional<StorageKeyFileSelection> protectingPrivateKey_;
    bool isChoosingProtectionPrivateKey_ = false;
    std::optional<std::string> protectionFactorError_;
    int64_t protectedHiddenCount_ = 0;
    std::vector<StorageHiddenCredential> protectedHiddenCredentials_;
    std::vector<StorageKeyFileSelection> existingKeyFiles_;
    std::vector<StorageKeyFileSelection> newKeyFiles_;
    std::string currentPassword_;
    std::string newPassword_;
    std::string verifyPassword_;
    bool isWorking_ = false;
    bool isCancelling_ = false;
    Cancellation cancellation_;
    bool didSucceed_ = false;
    std::optional<std::string> errorMessage_;
    std::shared_ptr<Hooks> hooks_;
    NotifyImportantEvent notifyImportantEvent_;
};

}  // namespace tessarine
