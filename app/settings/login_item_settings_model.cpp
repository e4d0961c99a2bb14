#include "app/settings/login_item_settings_model.h"

#include <exception>

#include "app/runtime/error_texts.h"
#include "app/settings/live_login_item_settings_hooks.h"

namespace tessarine {
namespace {

bool loginStatusMatches(LoginItemRegistrationStatus status, bool enabled) {
    const bool registered =
        status == LoginItemRegistrationStatus::enabled || status == LoginItemRegistrationStatus::requiresApproval;
    return registered == enabled;
}

QString loginFailureText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return QString::fromStdString(userFacingErrorText(error));
    } catch (...) {
        return QString();
    }
}

}  // namespace

LoginItemSettingsModel::LoginItemSettingsModel(std::unique_ptr<LoginItemSettingsHooks> hooks, QObject* parent)
    : QObject(parent), hooks_(std::move(hooks)) {}

LoginItemSettingsModel* LoginItemSettingsModel::makeLive(QObject* parent) {
    return new LoginItemSettingsModel(std::make_unique<LiveLoginItemSettingsHooks>(), parent);
}

QCoro::Task<> LoginItemSettingsModel::refresh() { return refreshOf(TaskOwner(this)); }

QCoro::Task<> LoginItemSettingsModel::setEnabled(bool enabled) { return setEnabledOf(TaskOwner(this), enabled); }

QCoro::Task<> LoginItemSettingsModel::refreshOf(TaskOwner<LoginItemSettingsModel> self) {
    if (self->isWorking_) co_return;
    const LoginItemRegistrationStatus status = co_await self->hooks_->loadStatus();
    self->setStatus(status);
}

QCoro::Task<> LoginItemSettingsModel::setEnabledOf(TaskOwner<LoginItemSettingsModel> self, bool enabled) {
    if (self->isWorking_) co_return;
    if (enabled && self->status_ == LoginItemRegistrationStatus::requiresApproval) {
        // Registered already: the user approves it in the system's own place.
        self->setErrorMessage(std::nullopt);
        self->hooks_->openLoginItems();
        co_return;
    }
    self->setWorking(true);
    std::exception_ptr failure;
    try {
        const LoginItemRegistrationStatus status = co_await self->hooks_->setEnabled(enabled);
        self->setStatus(status);
        self->setErrorMessage(std::nullopt);
        self->setWorking(false);
        co_return;
    } catch (const OwnerGoneError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    const LoginItemRegistrationStatus reloaded = co_await self->hooks_->loadStatus();
    self->setStatus(reloaded);
    self->setErrorMessage(loginStatusMatches(reloaded, enabled) ? std::nullopt
                                                                : std::optional(loginFailureText(failure)));
    self->setWorking(false);
}

void LoginItemSettingsModel::setStatus(LoginItemRegistrationStatus status) {
    if (status_ == status) return;
    status_ = status;
    Q_EMIT statusChanged();
}

void LoginItemSettingsModel::setWorking(bool working) {
    if (isWorking_ == working) return;
    isWorking_ = working;
    Q_EMIT isWorkingChanged();
}

void LoginItemSettingsModel::setErrorMessage(std::optional<QString> message) {
    if (errorMessage_ == message) return;
    errorMessage_ = std::move(message);
    Q_EMIT errorMessageChanged();
}

}  // namespace tessarine
