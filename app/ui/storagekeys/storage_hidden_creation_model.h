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
#include <string_view>
#include <vector>

#include "app/runtime/secret_string.h"
#include "app/ui/library/saved_storage_item.h"
#include "app/volumes/native/helper_records.h"
#include "app/volumes/storage_key_file_selection.h"
#include "engine/creation/tvc_hidden_creation_info.h"
#include "engine/creation/tvc_native_file_system.h"
#include "engine/interface/open/tvc_sector_open_cancellation.h"
#include "engine/interface/sources/storage_source_access.h"

namespace tessarine {

class VolumeManager;

// One inspection of a container: the file as it was vetted, and the room the
// engine found for a hidden part.
struct StorageHiddenInspection {
    StorageSourceAccess access;
    TVCHiddenCreationInfo info;
};

// The model of the wizard that adds a hidden part to a container: the main
// password (free space), the size, file system and the existing hidden parts
// to keep, the new part's password, then opening it. Main actor; the
// container work is the hooks'. Every change of a field the wizard shows
// emits changed(). Fits the coordinator's storage-operation windows through
// isWorking() and clearCredentials().
class StorageHiddenCreationModel : public QObject {
    Q_OBJECT

public:
    enum class Step { main, settings, password, success };

    using Credential = StorageHiddenCredential;
    using Credentials = std::vector<StorageHiddenCredential>;
    using Cancellation = std::shared_ptr<TVCSectorOpenCancellation>;

    // The container operations, main actor.
    class Hooks {
    public:
        virtual ~Hooks() = default;

        virtual QCoro::Task<StorageHiddenInspection> inspect(StorageURL url,
                                                             std::optional<StorageSourceAccess> expected,
                                                             Credential main, Credentials protecting,
                                                             Cancellation cancellation) = 0;
        virtual QCoro::Task<> create(StorageURL url, StorageSourceAccess expected, Credential main, Credential added,
                                     Credentials protecting, uint64_t size, TVCNativeFileSystem fileSystem) = 0;
        virtual QCoro::Task<> mount(VolumeManager& manager, StorageURL url, Credential credential) = 0;
        // Optional: without it a certificate cannot be used.
        virtual bool hasCreateWithCertificate() const = 0;
        virtual QCoro::Task<> createWithCertificate(StorageURL url, StorageSourceAccess expected, Credential main,
                                                    Credential added, Credentials protecting, uint64_t size,
                                                    TVCNativeFileSystem fileSystem,
                                                    TVCKeyFileCapability certificate) = 0;
    };

    // The answer of an open panel: a failure, no choice (both empty) or the file.
    struct PanelAnswer {
        std::exception_ptr failure;
        std::optional<StorageKeyFileSelection> selection;
    };
    // Shows an open panel for one file (title, allowed extensions) and calls
    // the completion on the main actor once.
    using OpenPanel = std::function<void(std::string title, std::vector<std::string> extensions,
                                         std::function<void(PanelAnswer)> completion)>;

    // With this many protected access methods no further one is taken.
    static constexpr int64_t kMaximumProtectedCount = 256;
    static constexpr uint64_t kMiB = 1048576;

    // A running operation holds the hooks.
    StorageHiddenCreationModel(SavedStorageItem item, VolumeManager& manager, std::shared_ptr<Hooks> hooks,
                               QObject* parent = nullptr);
    ~StorageHiddenCreationModel() override;

    // Ends the wizard (the window closes).
    std::function<void()> onFinish = [] {};
    // The file panel of the certificate and the private key; none: choosing does nothing.
    OpenPanel openPanel;

    const SavedStorageItem& item() const noexcept { return item_; }
    Step step() const noexcept { return step_; }
    std::string_view mainPassword() const noexcept { return mainPassword_.view(); }
    const std::vector<StorageKeyFileSelection>& mainKeys() const noexcept { return mainKeys_; }
    const std::string& sizeMiB() const noexcept { return sizeMiB_; }
    TVCNativeFileSystem fileSystem() const noexcept { return fileSystem_; }
    bool mountNow() const noexcept { return mountNow_; }
    bool hasAcknowledgedHiddenDataRisk() const noexcept { return hasAcknowledgedHiddenDataRisk_; }
    std::string_view protectPassword() const noexcept { return protectPassword_.view(); }
    const std::vector<StorageKeyFileSelection>& protectKeys() const noexcept { return protectKeys_; }
    const std::optional<StorageKeyFileSelection>& protectPrivateKey() const noexcept { return protectPrivateKey_; }
    bool isChoosingProtectionKey() const noexcept { return isChoosingProtectionKey_; }
    bool showingProtection() const noexcept { return showingProtection_; }
    int64_t protectedCount() const noexcept { return protectedCount_; }
    std::string_view newPassword() const noexcept { return newPassword_.view(); }
    std::string_view repeatedPassword() const noexcept { return repeatedPassword_.view(); }
    const std::vector<StorageKeyFileSelection>& newKeys() const noexcept { return newKeys_; }
    const std::optional<StorageKeyFileSelection>& newCertificate() const noexcept { return newCertificate_; }
    bool isChoosingCertificate() const noexcept { return isChoosingCertificate_; }
    uint64_t maximumMiB() const noexcept { return maximumMiB_; }
    uint64_t minimumMiB() const noexcept { return minimumMiB_; }
    bool isWorking() const noexcept { return isWorking_; }
    bool isCancelling() const noexcept { return isCancelling_; }
    const std::optional<std::string>& errorMessage() const noexcept { return errorMessage_; }
    const std::optional<std::string>& protectionError() const noexcept { return protectionError_; }
    const std::string& phase() const noexcept { return phase_; }
    const std::optional<Credential>& mainCredential() const noexcept { return mainCredential_; }
    const Credentials& protectedCredentials() const noexcept { return protectedCredentials_; }
    const std::optional<StorageHiddenInspection>& inspection() const noexcept { return inspection_; }
    const Cancellation& cancellation() const noexcept { return cancellation_; }
    const std::optional<Credential>& createdCredential() const noexcept { return createdCredential_; }

    // The fields the wizard writes; passwords take over the text and wipe it.
    void setMainPassword(std::string value);
    void setMainKeys(std::vector<StorageKeyFileSelection> value);
    void setSizeMiB(std::string value);
    void setFileSystem(TVCNativeFileSystem value);
    void setMountNow(bool value);
    void setHasAcknowledgedHiddenDataRisk(bool value);
    void setProtectPassword(std::string value);
    void setProtectKeys(std::vector<StorageKeyFileSelection> value);
    void setShowingProtection(bool value);
    void setNewPassword(std::string value);
    void setRepeatedPassword(std::string value);
    void setNewKeys(std::vector<StorageKeyFileSelection> value);
    // The "Remove" buttons: nothing while an operation runs.
    void removeNewCertificate();
    void removeProtectPrivateKey();

    // The size typed, in bytes, when it is in range and the file system takes it.
    std::optional<uint64_t> requestedSizeBytes() const;
    // Whether the legacy formatter's gap (15 to 17 MiB) is what is typed.
    bool showsLegacyBoundaryWarning() const;
    bool canCalculateFreeSpace() const;
    bool canContinueToPassword() const;
    bool canAddProtection() const;
    bool canCreateHiddenVolume() const;
    // Whether cancel() acts now: when idle, or during an operation that can
    // be interrupted and was not yet asked to stop.
    bool canCancel() const;

    // Each returns at once; the long ones run a main-actor task of their own.
    void calculateFreeSpace();
    void addProtection();
    void dismissProtection();
    void chooseProtectionPrivateKey();
    void chooseNewCertificate();
    void continueToPassword();
    void goBack();
    void createHiddenVolume();
    void openCreatedHiddenVolume();
    void cancel();
    void clearCredentials();

Q_SIGNALS:
    void changed();

private:
    friend QCoro::Task<> runFreeSpaceCalculation(QPointer<StorageHiddenCreationModel> model, StorageURL url,
                                                 Credential main);
    friend QCoro::Task<> runProtectionCheck(QPointer<StorageHiddenCreationModel> model, StorageURL url,
                                            Credentials candidates);
    friend QCoro::Task<> runHiddenCreation(QPointer<StorageHiddenCreationModel> model, StorageURL url, Credential added,
                                           std::optional<TVCKeyFileCapability> certificate, uint64_t size);
    friend QCoro::Task<bool> openCreatedPart(QPointer<StorageHiddenCreationModel> model);
    friend QCoro::Task<> runHiddenOpening(QPointer<StorageHiddenCreationModel> model);

    void beginOperation(const char* phase);
    void takeBounds(const StorageHiddenInspection& inspection);
    void forgetProtected();
    // Ends the work, then the wizard when `finishing` (its window may go with it).
    void endWork(bool finishing);

    SavedStorageItem item_;
    VolumeManager* manager_;
    std::shared_ptr<Hooks> hooks_;
    Step step_ = Step::main;
    SecretString mainPassword_;
    std::vector<StorageKeyFileSelection> mainKeys_;
    std::string sizeMiB_ = "10";
    TVCNativeFileSystem fileSystem_ = TVCNativeFileSystem::automatic;
    bool mountNow_ = true;
    bool hasAcknowledgedHiddenDataRisk_ = false;
    SecretString protectPassword_;
    std::vector<StorageKeyFileSelection> protectKeys_;
    std::optional<StorageKeyFileSelection> protectPrivateKey_;
    bool isChoosingProtectionKey_ = false;
    bool showingProtection_ = false;
    int64_t protectedCount_ = 0;
    SecretString newPassword_;
    SecretString repeatedPassword_;
    std::vector<StorageKeyFileSelection> newKeys_;
    std::optional<StorageKeyFileSelection> newCertificate_;
    bool isChoosingCertificate_ = false;
    uint64_t maximumMiB_ = 0;
    uint64_t minimumMiB_ = 10;
    bool isWorking_ = false;
    bool isCancelling_ = false;
    std::optional<std::string> errorMessage_;
    std::optional<std::string> protectionError_;
    std::string phase_;
    std::optional<Credential> mainCredential_;
    Credentials protectedCredentials_;
    std::optional<StorageHiddenInspection> inspection_;
    Cancellation cancellation_;
    std::optional<Credential> createdCredential_;
};

// The size rule's number: ASCII digits with an optional leading "+", fitting
// 64 bits; none for anything else.
std::optional<uint64_t> parseHiddenSizeMiB(std::string_view text);

}  // namespace tessarine
