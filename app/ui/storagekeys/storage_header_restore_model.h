#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/library/saved_storage_item.h"
#include "app/ui/windows/storage_operation_window_model.h"
#include "app/volumes/storage_key_file_selection.h"
#include "engine/interface/open/tvc_sector_open_cancellation.h"
#include "engine/interface/policy/storage_url.h"

namespace tessarine {

class VolumeManager;

// A prepared restore as its preparer hands it back: the model commits it at
// most once and discards it exactly once. Both may be called from any task.
class StorageHeaderRestorePreparation {
public:
    virtual ~StorageHeaderRestorePreparation() = default;

    virtual QCoro::Task<> commit() = 0;
    // Cannot fail.
    virtual QCoro::Task<> discard() = 0;
};

// The model of the sheet that puts a container's key block back from a
// backup, in three phases that write nothing before the last: checking the
// backup, testing the file system read-only, restoring the key block. Main
// actor; the storage work is the hooks'. Every change of a field the sheet
// shows emits changed().
class StorageHeaderRestoreModel : public QObject, public StorageOperationWindowModel {
    Q_OBJECT

public:
    using KeyFiles = std::vector<TVCKeyFileCapability>;
    using Cancellation = std::shared_ptr<TVCSectorOpenCancellation>;

    // The two operations, in this order; main actor.
    class Hooks {
    public:
        virtual ~Hooks() = default;

        virtual QCoro::Task<std::shared_ptr<StorageHeaderRestorePreparation>> prepare(StorageURL container,
                                                                                      std::string password,
                                                                                      KeyFiles keyFiles,
                                                                                      TVCKeyFileCapability backup,
                                                                                      Cancellation cancellation) = 0;
        // Mounts a read-only test volume with the backup, lists it and ejects it.
        virtual QCoro::Task<> previewAndClose(VolumeManager& manager, StorageURL container, std::string password,
                                              KeyFiles keyFiles, TVCKeyFileCapability backup) = 0;
    };
    // The backup panel's answer: a failure, no choice (both empty) or the file.
    struct PanelAnswer {
        std::exception_ptr failure;
        std::optional<StorageKeyFileSelection> selection;
    };
    // Shows the free-standing open panel for the backup and answers on the
    // main actor once.
    using OpenPanel = std::function<void(std::function<void(PanelAnswer)> completion)>;

    // A running restore holds the hooks.
    StorageHeaderRestoreModel(SavedStorageItem item, VolumeManager& manager, std::shared_ptr<Hooks> hooks,
                              QObject* parent = nullptr);
    ~StorageHeaderRestoreModel() override;

    std::function<void()> onFinish = [] {};
    // The backup panel; none: choosing does nothing.
    OpenPanel openPanel;

    const SavedStorageItem& item() const noexcept { return item_; }
    const std::string& password() const noexcept { return password_; }
    const std::vector<StorageKeyFileSelection>& keyFiles() const noexcept { return keyFiles_; }
    const std::optional<StorageKeyFileSelection>& backup() const noexcept { return backup_; }
    bool isWorking() const override { return isWorking_; }
    bool didSucceed() const noexcept { return didSucceed_; }
    bool isCancelling() const noexcept { return isCancelling_; }
    const std::optional<std::string>& errorMessage() const noexcept { return errorMessage_; }
    const std::string& phase() const noexcept { return phase_; }
    bool mayCancel() const noexcept { return mayCancel_; }

    void setPassword(std::string value);
    void setKeyFiles(std::vector<StorageKeyFileSelection> value);

    bool canRestore() const;
    // "Select Backup…".
    void chooseBackup();
    // Not while a restore runs.
    void selectBackup(StorageKeyFileSelection selection);
    // Starts the restore; returns at once.
    void restore();
    // Interrupts the check phase; when idle, closes the sheet.
    void cancel();
    void clearCredentials() override;

Q_SIGNALS:
    void changed();

private:
    friend QCoro::Task<> storageHeaderRestoreTask(QPointer<StorageHeaderRestoreModel> model, StorageURL url,
                                                  std::string password, KeyFiles keyFiles,
                                                  StorageKeyFileSelection backup, Cancellation token);
    void setPhase(const char* key);
    void resetOperationState();

    SavedStorageItem item_;
    VolumeManager& manager_;
    std::shared_ptr<Hooks> hooks_;
    std::string password_;
    std::vector<StorageKeyFileSelection> keyFiles_;
    std::optional<StorageKeyFileSelection> backup_;
    bool isWorking_ = false;
    bool didSucceed_ = false;
    bool isCancelling_ = false;
    std::optional<std::string> errorMessage_;
    std::string phase_;
    Cancellation cancellation_;
    bool mayCancel_ = false;
};

}  // namespace tessarine
