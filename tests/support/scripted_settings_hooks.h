/*
 * Both classes forward the calls of a settings model to closures that were moved in at
 * construction, and return the closures' tasks directly. No closure is optional: an empty one
 * throws std::bad_function_call when its hook is called.
 */
#pragma once

// The settings models' hooks over closures a test sets before it makes the
// model: ScriptedLoginItemHooks over LoginItemScripts, and
// ScriptedSavedPasswordHooks over SavedPasswordScripts.

#include <functional>

#include "app/settings/login_item_settings_hooks.h"
#include "app/settings/saved_password_settings_hooks.h"

namespace tessarine::testing {

struct LoginItemScripts {
    std::function<QCoro::Task<LoginItemRegistrationStatus>()> loadStatus;
    // Answers with a status of its own, so a script can report a result other than the one asked
    // for.
    std::function<QCoro::Task<LoginItemRegistrationStatus>(bool enabled)> setEnabled;
    std::function<void()> openLoginItems;
};

class ScriptedLoginItemHooks final : public LoginItemSettingsHooks {
public:
    explicit ScriptedLoginItemHooks(LoginItemScripts scripts) : s_(std::move(scripts)) {}

    QCoro::Task<LoginItemRegistrationStatus> loadStatus() override { return s_.loadStatus(); }
    QCoro::Task<LoginItemRegistrationStatus> setEnabled(bool enabled) override { return s_.setEnabled(enabled); }
    void openLoginItems() override { s_.openLoginItems(); }

private:
    LoginItemScripts s_;
};

struct SavedPasswordScripts {
    std::function<QCoro::Task<std::vector<SavedPasswordEntry>>()> loadEntries;
    // The task carries no value, so a script turns the request down by throwing.
    std::function<QCoro::Task<void>(std::string reason)> authenticate;
    std::function<QCoro::Task<void>(Uuid id)> forget;
    std::function<QCoro::Task<void>()> forgetAll;
};

class ScriptedSavedPasswordHooks final : public SavedPasswordSettingsHooks {
public:
    explicit ScriptedSavedPasswordHooks(SavedPasswordScripts scripts) : s_(std::move(scripts)) {}

    QCoro::Task<std::vector<SavedPasswordEntry>> loadEntries() override { return s_.loadEntries(); }
    QCoro::Task<void> authenticate(std::string reason) override { return s_.authenticate(std::move(reason)); }
    QCoro::Task<void> forget(Uuid id) override { return s_.forget(id); }
    QCoro::Task<void> forgetAll() override { return s_.forgetAll(); }

private:
    // A lambda coroutine reads its captures from here while suspended, so the hooks must outlive
    // the tasks they returned.
    SavedPasswordScripts s_;
};

}  // namespace tessarine::testing
