/*
 * Keeps the saved password list for the settings window and runs each removal as one sequence:
 * authenticate, act, load the list again, publish. The isWorking_ flag is raised before the first
 * suspension of that sequence and turns away reloads and further removals until it falls. The
 * public methods hand a TaskOwner of the model to static coroutines, which reach the state through
 * it, and the setters signal real changes only.
 */
#include "app/settings/saved_password_settings_model.h"

#include <exception>

#include "app/runtime/error_texts.h"
#include "app/settings/device_owner_authentication.h"
#include "app/settings/live_saved_password_settings_hooks.h"

namespace tessarine {
namespace {

// Rethrowing is the way to learn the type inside an exception_ptr. Anything not derived from
// std::exception has no text of its own and gets the one for a rejected check.
QString authenticationFailureText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return QString::fromStdString(userFacingErrorText(error));
    } catch (...) {
        return QString::fromStdString(DeviceOwnerAuthenticationError::rejected().description());
    }
}

}  // namespace

SavedPasswordSettingsModel::SavedPasswordSettingsModel(std::unique_ptr<SavedPasswordSettingsHooks> hooks,
                                                       QObject* parent)
    : QObject(parent), hooks_(std::move(hooks)) {}

SavedPasswordSettingsModel* SavedPasswordSettingsModel::makeLive(
    std::function<QCoro::Task<void>()> signalCloudWorkingSet, QObject* parent) {
    return new SavedPasswordSettingsModel(
        std::make_unique<LiveSavedPasswordSettingsHooks>(std::move(signalCloudWorkingSet)), parent);
}

QCoro::Task<> SavedPasswordSettingsModel::reload() { return reloadOf(TaskOwner(this)); }

QCoro::Task<> SavedPasswordSettingsModel::reloadOf(TaskOwner<SavedPasswordSettingsModel> self) {
    // A removal loads the list itself when it ends, so a reload asked for meanwhile is dropped,
    // not queued.
    if (self->isWorking_) co_return;
    std::vector<SavedPasswordEntry> entries = co_await self->hooks_->loadEntries();
    self->setEntries(std::move(entries));
}

QCoro::Task<> SavedPasswordSettingsModel::forget(SavedPasswordEntry entry) {
    // The action keeps only the id and a plain pointer to the hooks, which the model owns; it must
    // therefore not run once the model is gone.
    return performAuthenticated("Remove the saved password for " + entry.displayName + ".",
                                [hooks = hooks_.get(), id = entry.id] { return hooks->forget(id); });
}

QCoro::Task<> SavedPasswordSettingsModel::forgetAll() {
    // Returns a task that has nothing to do, so the caller can await it like any other and no
    // prompt appears.
    if (entries_.empty()) return []() -> QCoro::Task<> { co_return; }();
    return performAuthenticated("Remove all saved Tessarine storage passwords.",
                                [hooks = hooks_.get()] { return hooks->forgetAll(); });
}

QCoro::Task<> SavedPasswordSettingsModel::performAuthenticated(std::string reason,
                                                               std::function<QCoro::Task<void>()> action) {
    return performAuthenticatedOf(TaskOwner(this), std::move(reason), std::move(action));
}

QCoro::Task<> SavedPasswordSettingsModel::performAuthenticatedOf(TaskOwner<SavedPasswordSettingsModel> self,
                                                                 std::string reason,
                                                                 std::function<QCoro::Task<void>()> action) {
    if (self->isWorking_) co_return;
    self->setWorking(true);
    std::exception_ptr failure;
    try {
        co_await self->hooks_->authenticate(std::move(reason));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A cancelled check leaves the message untouched. Either way the flag must fall here, or
        // later removals and reloads would be turned away.
        if (!isAuthenticationCancellation(failure)) self->setErrorMessage(authenticationFailureText(failure));
        self->setWorking(false);
        co_return;
    }
    (void)self.get();
    try {
        co_await action();
    } catch (...) {
        // A removal that failed is not reported: the list read next shows what is left.
    }
    // The list is read even after a failed removal, so it shows what the keychain holds and not
    // what was asked for. It is published before the flag falls, so a slot on isWorkingChanged
    // already sees the new entries.
    std::vector<SavedPasswordEntry> entries = co_await self->hooks_->loadEntries();
    self->setEntries(std::move(entries));
    self->setErrorMessage(std::nullopt);
    self->setWorking(false);
}

void SavedPasswordSettingsModel::setEntries(std::vector<SavedPasswordEntry> entries) {
    if (entries_ == entries) return;
    // The member changes before the signal, so slots that call entries() read the new list; the
    // other setters keep the same order.
    entries_ = std::move(entries);
    Q_EMIT entriesChanged();
}

void SavedPasswordSettingsModel::setWorking(bool working) {
    if (isWorking_ == working) return;
    isWorking_ = working;
    Q_EMIT isWorkingChanged();
}

void SavedPasswordSettingsModel::setErrorMessage(std::optional<QString> message) {
    if (errorMessage_ == message) return;
    errorMessage_ = std::move(message);
    Q_EMIT errorMessageChanged();
}

}  // namespace tessarine
