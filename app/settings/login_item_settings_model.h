#pragma once

// Whether the application opens at login, for the settings window: the
// status, the switch and the failure shown under it. Main actor only; the
// file work runs on the blocking-work pool through the hooks.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include "app/runtime/owned_task.h"
#include "app/settings/login_item_registration.h"
#include "app/settings/login_item_settings_hooks.h"

namespace tessarine {

class LoginItemSettingsModel : public QObject {
    Q_OBJECT

public:
    explicit LoginItemSettingsModel(std::unique_ptr<LoginItemSettingsHooks> hooks, QObject* parent = nullptr);
    // Over LiveLoginItemSettingsHooks.
    static LoginItemSettingsModel* makeLive(QObject* parent = nullptr);

    LoginItemRegistrationStatus status() const noexcept { return status_; }
    bool isWorking() const noexcept { return isWorking_; }
    const std::optional<QString>& errorMessage() const noexcept { return errorMessage_; }

    // Reloads the status, unless a change is in progress.
    QCoro::Task<> refresh();
    // Turns opening at login on or off; a failure is shown unless the status
    // read after it already matches the wish.
    QCoro::Task<> setEnabled(bool enabled);

Q_SIGNALS:
    void statusChanged();
    void isWorkingChanged();
    void errorMessageChanged();

private:
    static QCoro::Task<> refreshOf(TaskOwner<LoginItemSettingsModel> self);
    static QCoro::Task<> setEnabledOf(TaskOwner<LoginItemSettingsModel> self, bool enabled);

    void setStatus(LoginItemRegistrationStatus status);
    void setWorking(bool working);
    void setErrorMessage(std::optional<QString> message);

    std::unique_ptr<LoginItemSettingsHooks> hooks_;
    LoginItemRegistrationStatus status_ = LoginItemRegistrationStatus::notRegistered;
    bool isWorking_ = false;
    std::optional<QString> errorMessage_;
};

}  // namespace tessarine
