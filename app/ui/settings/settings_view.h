#pragma once

#include <QPointer>
#include <QScrollArea>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "app/protection/storage_guard_settings_model.h"
#include "app/settings/login_item_settings_model.h"
#include "app/settings/saved_password_settings_model.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "platform/defaults/user_defaults.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QRadioButton;

namespace tessarine {

class AlertPresenter;
class SavedPasswordsSection;
class StorageProtectionSection;
class UserDefaultsObserver;
class VolumeManager;

// The content of the settings window: one scrolling form of sections. The
// simple settings are read from the user defaults when shown and whenever a
// key changes, whoever wrote it, and written at once; a missing or mistyped
// value shows the initial value and is not written. The login item, the
// saved passwords and the protection switch go through their models, the SMB
// switch through the SMB write policy. At least 540×360, first 540×450.
class SettingsView final : public QScrollArea {
    Q_OBJECT

public:
    // What the view reaches beyond its models; LiveSettingsServices on the
    // running system. Its two values are plain members a test may set.
    class Services {
    public:
        virtual ~Services() = default;

        // The SMB write policy; throws its refusal.
        virtual QCoro::Task<void> applySMBWritePolicy(bool allowed) = 0;

        std::filesystem::path defaultsFile = UserDefaults::standardPath();
        bool allowsSMBStorageAccess = StorageBuildPolicy::allowsSMBStorageAccess();
    };

    // Takes the two models over; the protection model is the application's.
    SettingsView(LoginItemSettingsModel* loginItem, SavedPasswordSettingsModel* savedPasswords,
                 StorageGuardSettingsModel& storageProtection, AlertPresenter& alerts,
                 std::unique_ptr<Services> services, QWidget* parent = nullptr);
    ~SettingsView() override;

    // The view of the live application: the live models, the standard
    // defaults and `manager`'s SMB write policy.
    static SettingsView* makeLive(StorageGuardSettingsModel& storageProtection, AlertPresenter& alerts,
                                  VolumeManager& manager, std::function<QCoro::Task<void>()> signalCloudWorkingSet,
                                  QWidget* parent = nullptr);
    // "Settings".
    static QString windowTitle();

    QSize sizeHint() const override { return {540, 450}; }

    // The application became active: the login and protection states are
    // fetched again, the saved passwords are not.
    void applicationBecameActive();
    // The saved passwords changed somewhere: the list is fetched again.
    void savedPasswordsChanged();

    LoginItemSettingsModel& loginItem() const { return *loginItem_; }
    SavedPasswordSettingsModel& savedPasswords() const { return *savedPasswords_; }
    bool changingSMBWrites() const noexcept { return changingSMBWrites_; }
    // Whether the task run on the first showing has ended.
    bool appeared() const noexcept { return appeared_; }
    StorageProtectionSection* protectionSection() const { return protection_; }
    SavedPasswordsSection* savedPasswordsSection() const { return passwords_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct BoundSwitch {
        QCheckBox* control;
        const char* key;
        bool initial;
    };

    static QCoro::Task<> appear(TaskOwner<SettingsView> self);
    static QCoro::Task<> changeSMBWrites(TaskOwner<SettingsView> self, bool allowed);

    QWidget* buildForm();
    QCheckBox* addBoundSwitch(const char* text, const char* key, bool initial, QWidget* parent);
    void refreshFromDefaults();
    void refreshLoginItem();
    void refreshSMB(const UserDefaults& defaults);
    void store(const char* key, const nlohmann::json& value);
    void setKeyboardOrder();

    LoginItemSettingsModel* loginItem_;
    SavedPasswordSettingsModel* savedPasswords_;
    QPointer<StorageGuardSettingsModel> storageProtection_;
    AlertPresenter& alerts_;
    std::unique_ptr<Services> services_;
    UserDefaultsObserver* observer_;
    std::shared_ptr<QPointer<SettingsView>> passwordObserverTarget_;
    uint64_t passwordObserver_ = 0;

    std::vector<BoundSwitch> switches_;
    StorageProtectionSection* protection_ = nullptr;
    QCheckBox* login_ = nullptr;
    QLabel* loginError_ = nullptr;
    QButtonGroup* storageType_ = nullptr;
    QList<QRadioButton*> storageTypeOptions_;
    QLabel* storageTypeCaption_ = nullptr;
    QCheckBox* smb_ = nullptr;
    QButtonGroup* quitBehavior_ = nullptr;
    QList<QRadioButton*> quitOptions_;
    QLabel* quitCaption_ = nullptr;
    QCheckBox* afterInactivity_ = nullptr;
    QComboBox* inactivityMinutes_ = nullptr;
    SavedPasswordsSection* passwords_ = nullptr;
    bool changingSMBWrites_ = false;
    bool shownOnce_ = false;
    bool appeared_ = false;
};

}  // namespace tessarine
