#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/ui/library/saved_storage_item.h"
#include "app/ui/windows/storage_operation_window_model.h"
#include "app/volumes/storage_key_file_selection.h"
#include "engine/interface/open/tvc_sector_open_cancellation.h"
#include "engine/interface/policy/storage_url.h"

namespace tessarine {

class VolumeManager;

// The model of the sheet that saves a container's key block to a ".kbb"
// file: the credential typed, at most one running backup, and its outcome.
// A backup only reads the container, so no edition gate stands on its path.
// Main actor; the storage work is the hooks'. Every change of a field the
// sheet shows emits changed().
class StorageHeaderBackupModel : public QObject, public StorageOperationWindowModel {
    Q_OBJECT

public:
    using KeyFiles = std::vector<TVCKeyFileCapability>;
    using Cancellation = std::shared_ptr<TVCSectorOpenCancellation>;

    // The three operations, in this order; main actor.
    class Hooks {
    public:
        virtual ~Hooks() = default;

        // The container's key-block backup bytes for the credential.
        virtual QCoro::Task<std::vector<uint8_t>> prepare(StorageURL container, std::string password, KeyFiles keyFiles,
                                                          Cancellation cancellation) = 0;
        // Where to save; none when the user cancelled.
        virtual QCoro::Task<std::optional<StorageURL>> chooseDestination(StorageURL container,
                                                                         QPointer<QWidget> window) = 0;
        // The bytes stay the caller's: it wipes them once this returns.
        virtual QCoro::Task<> save(std::span<const uint8_t> bytes, StorageURL destination) = 0;
    };

    // `manager` keeps the storage unmounted while a backup runs and outlives
    // the model; a running backup holds the hooks.
    StorageHeaderBackupModel(SavedStorageItem item, VolumeManager& manager, std::shared_ptr<Hooks> hooks,
                             QObject* parent = nullptr);
    ~StorageHeaderBackupModel() override;

    // Called when the sheet is done: Done, Cancel while idle, a cancelled backup.
    std::function<void()> onFinish = [] {};
    // The sheet's window; the save panel is attached to it.
    QPointer<QWidget> presentationWindow;

    const SavedStorageItem& item() const noexcept { return item_; }
    const std::string& password() const noexcept { return password_; }
    const std::vector<StorageKeyFileSelection>& keyFiles() const noexcept { return keyFiles_; }
    bool isWorking() const override { return isWorking_; }
    bool isCancelling() const noexcept { return isCancelling_; }
    bool didSucceed() const noexcept { return didSucceed_; }
    const std::optional<StorageURL>& savedURL() const noexcept { return savedURL_; }
    const std::optional<std::string>& errorMessage() const noexcept { return errorMessage_; }
    bool canInterrupt() const noexcept { return canInterrupt_; }
    const Cancellation& cancellation() const noexcept { return cancellation_; }

    void setPassword(std::string value);
    void setKeyFiles(std::vector<StorageKeyFileSelection> value);

    // "Choose Location…" and the password field's Return.
    bool canBackUp() const;
    bool canCancel() const;
    // Starts the backup; returns at once.
    void backUp();
    // Stops a backup that may still be interrupted; when idle, closes the sheet.
    void cancel();
    void clearCredentials() override;

Q_SIGNALS:
    void changed();

private:
    friend QCoro::Task<> performStorageHeaderBackup(QPointer<StorageHeaderBackupModel> model, StorageURL url,
                                                    std::string password, KeyFiles keyFiles, Cancellation token);
    friend QCoro::Task<> storageHeaderBackupTask(QPointer<StorageHeaderBackupModel> model, std::shared_ptr<Hooks> hooks,
                                                 StorageURL url, std::string password, KeyFiles keyFiles,
                                                 Cancellation token);
    void resetOperationState();

    SavedStorageItem item_;
    VolumeManager& manager_;
    std::shared_ptr<Hooks> hooks_;
    std::string password_;
    std::vector<StorageKeyFileSelection> keyFiles_;
    bool isWorking_ = false;
    bool isCancelling_ = false;
    bool didSucceed_ = false;
    std::optional<StorageURL> savedURL_;
    std::optional<std::string> errorMessage_;
    bool canInterrupt_ = false;
    Cancellation cancellation_;
};

}  // namespace tessarine
