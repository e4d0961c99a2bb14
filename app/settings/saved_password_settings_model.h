#pragma once

// The saved storage passwords of the settings window: their list and their
// removal, one or all, each only after the user has proved who they are.
// Main actor only; the keychain and the check run on the pool through the hooks.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/records/saved_passwords.h"
#include "app/runtime/owned_task.h"
#include "app/settings/saved_password_settings_hooks.h"

namespace tessarine {

class SavedPasswordSettingsModel : public QObject {
    Q_OBJECT

public:
    explicit SavedPasswordSettingsModel(std::unique_ptr<SavedPasswordSettingsHooks> hooks, QObject* parent = nullptr);
    // Over LiveSavedPasswordSettingsHooks.
    static SavedPasswordSettingsModel* makeLive(std::function<QCoro::Task<void>()> signalCloudWorkingSet,
                                                QObject* parent = nullptr);

    const std::vector<SavedPasswordEntry>& entries() const noexcept { return entries_; }
    bool isWorking() const noexcept { return isWorking_; }
    const std::optional<QString>& errorMessage() const noexcept { return errorMessage_; }

    // Reloads the list, unless a removal is in progress.
    QCoro::Task<> reload();
    QCoro::Task<> forget(SavedPasswordEntry entry);
    // Asks nothing when the list is empty.
    QCoro::Task<> forgetAll();
    // Authenticates for `reason`, then runs `action` and reloads. A failed
    // check shows its text and removes nothing; a dismissed one shows nothing
    // and keeps the text shown before.
    QCoro::Task<> performAuthenticated(std::string reason, std::function<QCoro::Task<void>()> action);
    // The window's alert was closed.
    void clearErrorMessage() { setErrorMessage(std::nullopt); }

Q_SIGNALS:
    void entriesChanged();
    void isWorkingChanged();
    void errorMessageChanged();

private:
    static QCoro::Task<> reloadOf(TaskOwner<SavedPasswordSettingsModel> self);
    static QCoro::Task<> performAuthenticatedOf(TaskOwner<SavedPasswordSettingsModel> self, std::string reason,
                                                std::function<QCoro::Task<void>()> action);

    void setEntries(std::vector<SavedPasswordEntry> entries);
    void setWorking(bool working);
    void setErrorMessage(std::optional<QString> message);

    std::unique_ptr<SavedPasswordSettingsHooks> hooks_;
    std::vector<SavedPasswordEntry> entries_;
    bool isWorking_ = false;
    std::optional<QString> errorMessage_;
};

}  // namespace tessarine
