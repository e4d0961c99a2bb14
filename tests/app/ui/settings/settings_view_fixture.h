/*
 * Shows the real settings view over scripted collaborators that tests can steer and inspect. A
 * test fills in a SettingsWorld, calls show(), and finds widgets by their visible text. The fakes
 * append to one shared `calls` list, so order across the models can be compared as well as counts.
 * A fake with a hold flag records its call first, then waits at its gate, and reads its failure or
 * answer after that. The view and defaults() work on the same temporary file, so what the window
 * stores can be read back from there.
 */
#pragma once

// The settings window over a temporary defaults file and counting fakes of
// its three models and of the SMB write policy; alerts answer from a script.

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/settings/settings_view.h"
#include "tests/app/settings/main_actor_gate.h"
#include "tests/support/scripted_alert_presenter.h"
#include "tests/support/scripted_settings_hooks.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::settings_testing {

// Runs the event loop until `done` holds, for at most ten seconds.
inline bool pumpUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    // The condition is asked once more after the loop, so one met by the last batch of events
    // still counts although the deadline has passed. False therefore means that it does not hold
    // at the end.
    return done();
}

// A status whose switch may be changed, showing `enabled`.
inline StorageGuardStatus changeableStatus(bool enabled) {
    // Desired and applied agree, so the status describes a change that is complete and not one
    // under way.
    StorageGuardStatus status;
    status.desiredEnabled = enabled;
    status.appliedEnabled = enabled;
    status.openStorageProtectionAlwaysOn = true;
    status.managedFileOperationsSupported = true;
    status.readiness = enabled ? StorageGuardReadiness::working : StorageGuardReadiness::disabled;
    return status;
}

// Compares the whole text and returns the first match among all descendants, hidden ones included.
// Null means that no such widget exists; whether a found one can be seen is a separate question
// for visibleIn.
template <class Widget>
Widget* childWithText(const QWidget& root, const QString& text) {
    for (Widget* widget : root.findChildren<Widget*>())
        if (widget->text() == text) return widget;
    return nullptr;
}

// Null counts as not visible, so a search result can be passed in directly. Visibility is judged
// relative to the widget's own window, so a hidden parent in between makes the answer false.
inline bool visibleIn(const QWidget* widget) { return widget && widget->isVisibleTo(widget->window()); }

// Members are destroyed in reverse order of declaration: the view goes first, then the protection
// model it was given, then the folder, the alerts and the gates. The fakes keep references or
// pointers to this object, so it has to outlive them and stay at one address.
struct SettingsWorld {
    SettingsWorld() { defaultsFile = folder.file("defaults.json"); }

    // The fakes' calls, in order: "login.refresh", "login.set 1", "passwords.reload",
    // "guard.status", "guard.change 0", "smb 1".
    std::vector<std::string> calls;
    // Matches the full entry, argument included: after one "smb 1", asking for "smb 0" gives 0.
    int count(const std::string& call) const { return int(std::count(calls.begin(), calls.end(), call)); }

    LoginItemRegistrationStatus loginStatus = LoginItemRegistrationStatus::notRegistered;

    std::vector<SavedPasswordEntry> stored;
    std::exception_ptr authenticationFailure;
    bool holdAuthentication = false;
    testing::MainActorGate authenticationGate;

    // While empty, status() fails with `unavailable`. A test sets it for an answer, and change()
    // fills it too.
    std::optional<StorageGuardStatus> guardStatus;
    bool holdChange = false;
    testing::MainActorGate changeGate;

    std::exception_ptr smbFailure;
    bool holdSMB = false;
    testing::MainActorGate smbGate;

    testing::ScriptedAlertPresenter alerts;
    testing::TemporaryFolder folder;
    std::filesystem::path defaultsFile;
    std::unique_ptr<StorageGuardSettingsModel> protection;
    std::unique_ptr<SettingsView> view;

    UserDefaults defaults() const { return UserDefaults(defaultsFile); }

    // The SMB write policy recorded as "smb 1", held by `holdSMB` and failing
    // with `smbFailure`.
    class RecordedServices final : public SettingsView::Services {
    public:
        explicit RecordedServices(SettingsWorld& world) : world_(world) {}

        QCoro::Task<void> applySMBWritePolicy(bool allowed) override {
            // The local reference is kept in the coroutine's own frame, so the lines after the
            // gate reach the world without going through the services object.
            SettingsWorld& world = world_;
            world.calls.push_back(std::string("smb ") + (allowed ? "1" : "0"));
            if (world.holdSMB) co_await world.smbGate;
            // Checked after the gate and before the write: a refused change leaves the key as it
            // was, and a test may still alter the failure while the call is held.
            if (world.smbFailure) std::rethrow_exception(world.smbFailure);
            UserDefaults(world.defaultsFile).set(UserDefaults::kAllowSMBStorageWrites, allowed);
        }

    private:
        SettingsWorld& world_;
    };

    LoginItemSettingsModel* makeLoginItem() {
        testing::LoginItemScripts hooks;
        hooks.loadStatus = [this]() -> QCoro::Task<LoginItemRegistrationStatus> {
            calls.push_back("login.refresh");
            co_return loginStatus;
        };
        hooks.setEnabled = [this](bool enabled) -> QCoro::Task<LoginItemRegistrationStatus> {
            calls.push_back(std::string("login.set ") + (enabled ? "1" : "0"));
            // The new status is kept, so a later refresh reports the same state that this change
            // returned.
            loginStatus = enabled ? LoginItemRegistrationStatus::enabled : LoginItemRegistrationStatus::notRegistered;
            co_return loginStatus;
        };
        hooks.openLoginItems = [] {};
        return new LoginItemSettingsModel(std::make_unique<testing::ScriptedLoginItemHooks>(std::move(hooks)));
    }

    SavedPasswordSettingsModel* makeSavedPasswords() {
        testing::SavedPasswordScripts hooks;
        hooks.loadEntries = [this]() -> QCoro::Task<std::vector<SavedPasswordEntry>> {
            calls.push_back("passwords.reload");
            // Hands out a copy, so a later forget changes `stored` but not the list already
            // delivered.
            co_return std::vector<SavedPasswordEntry>(stored);
        };
        // The coroutine reaches the world through the lambda's captured pointer, so the stored
        // hook must stay alive while a call waits at the gate.
        hooks.authenticate = [this](std::string reason) -> QCoro::Task<void> {
            calls.push_back("authenticate " + reason);
            if (holdAuthentication) co_await authenticationGate;
            if (authenticationFailure) std::rethrow_exception(authenticationFailure);
        };
        hooks.forget = [this](Uuid id) -> QCoro::Task<void> {
            calls.push_back("forget " + id.text());
            // An id that matches no entry is recorded and removes nothing.
            std::erase_if(stored, [&id](const SavedPasswordEntry& entry) { return entry.id == id; });
            co_return;
        };
        hooks.forgetAll = [this]() -> QCoro::Task<void> {
            calls.push_back("forget all");
            stored.clear();
            co_return;
        };
        return new SavedPasswordSettingsModel(std::make_unique<testing::ScriptedSavedPasswordHooks>(std::move(hooks)));
    }

    // The protection's status and change, recorded in `calls`; the notice
    // cycle, which the window never starts, finds nothing.
    class ProtectionServices final : public StorageGuardSettingsModel::Services {
    public:
        explicit ProtectionServices(SettingsWorld& world) : f_(world) {}
        QCoro::Task<StorageGuardStatus> status() override {
            f_.calls.push_back("guard.status");
            // Because the body contains co_return it is a coroutine, so this failure reaches
            // whoever awaits the task and is not thrown out of the call itself.
            if (!f_.guardStatus) throw StorageGuardClientFailure::unavailable;
            co_return *f_.guardStatus;
        }
        QCoro::Task<StorageGuardStatus> change(bool enabled) override {
            f_.calls.push_back(std::string("guard.change ") + (enabled ? "1" : "0"));
            if (f_.holdChange) co_await f_.changeGate;
            // A change succeeds even when no status was set before. After change(true) the next
            // status() answers enabled and working.
            f_.guardStatus = changeableStatus(enabled);
            co_return *f_.guardStatus;
        }
        QCoro::Task<StorageGuardNoticeBatch> fetchNotices() override {
            throw StorageGuardClientFailure::unavailable;
            // Control does not get here, but the co_return is what makes this function a coroutine
            // and carries the throw above to the awaiting caller.
            co_return {};
        }
        QCoro::Task<void> acknowledgeNotices(Uuid, std::vector<Uuid>) override { co_return; }
        QCoro::Task<bool> isConsoleSessionActive() override { co_return false; }
        QCoro::Task<StorageGuardNoticeUIEnvironment::Observation> observeEnvironment() override {
            co_return StorageGuardNoticeUIEnvironment::Observation::unavailable;
        }
        uint64_t uptimeNanoseconds() override { return 0; }

    private:
        SettingsWorld& f_;
    };

    void makeProtection() {
        protection = std::make_unique<StorageGuardSettingsModel>(std::make_unique<ProtectionServices>(*this));
    }

    // The window shown on the screen; `smbAccess` none keeps the edition's answer.
    SettingsView& show(std::optional<bool> smbAccess = std::nullopt) {
        // The view takes a reference to the protection model, so the model has to exist before the
        // view is built.
        makeProtection();
        auto services = std::make_unique<RecordedServices>(*this);
        services->defaultsFile = defaultsFile;
        if (smbAccess) services->allowsSMBStorageAccess = *smbAccess;
        view = std::make_unique<SettingsView>(makeLoginItem(), makeSavedPasswords(), *protection, alerts,
                                              std::move(services));
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        // Waiting for appeared() lets a test compare `calls` as soon as show() returns. EXPECT is
        // used because ASSERT cannot stand in a function that returns a value.
        EXPECT_TRUE(pumpUntil([this] { return view->appeared(); }));
        return *view;
    }

    // The default type finds check boxes, radio buttons and push buttons alike. Captions are not
    // buttons, so they need control<QLabel>. A text that is not found fails the test with that
    // text in the message, and null is returned.
    template <class Widget = QAbstractButton>
    Widget* control(const QString& text) const {
        Widget* found = childWithText<Widget>(*view, text);
        EXPECT_NE(found, nullptr) << text.toStdString();
        return found;
    }
};

}  // namespace tessarine::settings_testing
