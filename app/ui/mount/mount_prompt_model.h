#pragma once

// The state and behaviour behind one mount prompt: the file-access check,
// the mount through the volume manager, remembering the password, failure
// handling and the key material. Lives on the main actor; every published
// value announces its change through changed().

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/dialogs/file_panel_presenter.h"
#include "app/ui/dialogs/workspace.h"
#include "app/ui/mount/cloud_storage_passwords.h"
#include "app/volumes/native/helper_records.h"
#include "app/volumes/storage_key_file_selection.h"
#include "app/volumes/volume_manager.h"

namespace tessarine {

// The events the prompt reports, as the notification centre shows them.
ImportantNotificationEvent storageMountedEvent();
ImportantNotificationEvent storageAlreadyMountedEvent();
ImportantNotificationEvent storageMountFailedEvent();

class MountPromptModel : public QObject {
    Q_OBJECT

public:
    // A storage file on a local disk or a share, or a storage in a cloud drive.
    struct Target {
        std::optional<std::string> localPath;
        std::optional<CloudObjectLocator> cloud;
        bool isLocal() const noexcept { return localPath.has_value(); }
        // A local file whose extension is "tvc" in any case.
        bool isLocalTVC() const;
        // The file name, or the cloud object's display name.
        std::string displayName() const;
    };

    // What the prompt reaches beyond the volume manager. The cloud's belong
    // to the cloud layer; none: no identifier of its own, nothing signalled.
    struct Services {
        std::shared_ptr<Workspace> workspace;
        std::shared_ptr<FilePanelPresenter> panels;
        std::shared_ptr<CloudStoragePasswords> cloud;
    };

    using NotifyImportantEvent = std::function<void(const ImportantNotificationEvent&)>;

    MountPromptModel(std::string path, std::optional<std::string> note, VolumeManager& manager,
                     NotifyImportantEvent notifyImportantEvent, Services services, QObject* parent = nullptr);
    MountPromptModel(CloudObjectLocator locator, std::optional<std::string> fileProviderItemIdentifier,
                     std::optional<std::string> note, VolumeManager& manager, NotifyImportantEvent notifyImportantEvent,
                     Services services, QObject* parent = nullptr);
    ~MountPromptModel() override;

    const Target& target() const noexcept { return target_; }
    const std::optional<std::string>& fileProviderItemIdentifier() const noexcept { return itemIdentifier_; }
    const std::optional<std::string>& note() const noexcept { return note_; }
    VolumeManager& manager() const noexcept { return manager_; }

    // Published values.
    std::string_view password() const noexcept { return password_; }
    void setPassword(std::string_view password);
    bool readOnly() const noexcept { return readOnly_; }
    // Runs the change rule: the edition may set it back, and a change starts
    // a new check.
    void setReadOnly(bool readOnly);
    bool smbReadOnly() const noexcept { return smbReadOnly_; }
    const std::vector<StorageKeyFileSelection>& keyFiles() const noexcept { return keyFiles_; }
    bool isChoosingKeyFiles() const noexcept { return isChoosingKeyFiles_; }
    void setChoosingKeyFiles(bool choosing);
    const std::optional<StorageKeyFileSelection>& privateKey() const noexcept { return privateKey_; }
    // The "Remove" of the private key: nothing while mounting or finished.
    void removePrivateKey();
    bool isChoosingPrivateKey() const noexcept { return isChoosingPrivateKey_; }
    bool usesHeaderBackup() const noexcept { return usesHeaderBackup_; }
    const std::optional<StorageKeyFileSelection>& headerBackup() const noexcept { return headerBackup_; }
    bool isChoosingHeaderBackup() const noexcept { return isChoosingHeaderBackup_; }
    bool usesHiddenProtection() const noexcept { return usesHiddenProtection_; }
    const std::vector<StorageHiddenCredential>& hiddenProtection() const noexcept { return hiddenProtection_; }
    bool isChoosingHiddenProtection() const noexcept { return isChoosingHiddenProtection_; }
    void setHiddenProtection(bool uses, std::vector<StorageHiddenCredential> credentials);
    bool isSMBSource() const noexcept { return isSMBSource_; }
    bool remember() const noexcept { return remember_; }
    void setRemember(bool remember);
    const std::optional<std::string>& errorMessage() const noexcept { return errorMessage_; }
    void setErrorMessage(std::optional<std::string> message);
    bool showsNTFSRecovery() const noexcept { return showsNTFSRecovery_; }
    void setShowsNTFSRecovery(bool shows);
    bool isMounting() const noexcept { return isMounting_; }
    bool isCancelling() const noexcept { return isCancelling_; }
    bool isNativeCancellationAvailable() const noexcept { return isNativeCancellationAvailable_; }
    bool isCheckingSource() const noexcept { return isCheckingSource_; }
    const std::optional<std::string>& sourceAccessError() const noexcept { return sourceAccessError_; }
    const std::optional<StorageSourceAccess>& sourceAccess() const noexcept { return sourceAccess_; }
    bool isFinished() const noexcept { return isFinished_; }

    // Set by the window's owner; called once by finish().
    std::function<void()> onFinish;

    // Derived values.
    bool canMount() const;
    bool canCancel() const noexcept;
    bool canRememberPassword() const noexcept;
    std::string locationText() const;

    // The file-access check; a stop on `stop` drops its result.
    QCoro::Task<> checkSourceAccess(std::stop_token stop = {});
    void mount();
    void cancel();
    void reopenReadOnly();
    void setUsesHeaderBackup(bool uses);
    void chooseHeaderBackup();
    void choosePrivateKey();
    void applyKeyFiles(std::vector<StorageKeyFileSelection> keyFiles);
    void finish();

Q_SIGNALS:
    // Any published value changed.
    void changed();
    // readOnly changed (after changed()): a new check is due.
    void readOnlyChanged();

private:
    struct Snapshot;
    static QCoro::Task<> runMount(QPointer<MountPromptModel> self, std::shared_ptr<Snapshot> snapshot);
    static QCoro::Task<> rememberPassword(QPointer<MountPromptModel> self, MountedVolume volume);
    static QCoro::Task<bool> handleFailure(QPointer<MountPromptModel> self, std::exception_ptr failure, bool readOnly);
    void resetMountingState();
    void clearHiddenProtection();
    void invalidateCheck();
    void clearPassword();
    bool headerBackupAllowed() const;

    Target target_;
    std::optional<std::string> itemIdentifier_;
    std::optional<std::string> note_;
    VolumeManager& manager_;
    NotifyImportantEvent notifyImportantEvent_;
    Services services_;

    std::string password_;
    bool readOnly_ = false;
    bool smbReadOnly_ = false;
    std::vector<StorageKeyFileSelection> keyFiles_;
    bool isChoosingKeyFiles_ = false;
    std::optional<StorageKeyFileSelection> privateKey_;
    bool isChoosingPrivateKey_ = false;
    bool usesHeaderBackup_ = false;
    std::optional<StorageKeyFileSelection> headerBackup_;
    bool isChoosingHeaderBackup_ = false;
    bool usesHiddenProtection_ = false;
    std::vector<StorageHiddenCredential> hiddenProtection_;
    bool isChoosingHiddenProtection_ = false;
    bool isSMBSource_ = false;
    bool remember_ = false;
    std::optional<std::string> errorMessage_;
    bool showsNTFSRecovery_ = false;
    bool isMounting_ = false;
    bool isCancelling_ = false;
    bool isNativeCancellationAvailable_ = false;
    std::optional<std::stop_source> mountStop_;
    bool isCheckingSource_ = false;
    std::optional<std::string> sourceAccessError_;
    std::optional<StorageSourceAccess> sourceAccess_;
    Uuid validationID_;
    bool isFinished_ = false;
    // "Open Read-Only" mounts as soon as the check that counts succeeds,
    // whichever caller ran it.
    bool mountAfterCheck_ = false;
};

}  // namespace tessarine
