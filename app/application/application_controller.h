#pragma once

// The windowed application from launch to quit: the launch checks, the
// services in their start-up order, the delayed menu-bar window, activation,
// opened URLs and files, the launcher's and the file manager's actions, and
// the one quit flow that every quit request (menus, popover, signals,
// logout) enters.

#include <QObject>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/application/application_ports.h"
#include "app/application/finder_services.h"
#include "app/application/launch_block.h"
#include "app/settings/system_events.h"
#include "app/shell/windowed_launch.h"

namespace tessarine {

class AlertPresenter;
class Clock;
class MenuBarController;

class ApplicationController final : public QObject {
    Q_OBJECT
public:
    struct Parts {
        ApplicationVolumes& volumes;
        ApplicationWindows& windows;
        MenuBarController& menuBar;
        AlertPresenter& alerts;
        SystemEvents& systemEvents;
        Clock& clock;
        ApplicationHooks& hooks;
    };

    static constexpr std::chrono::milliseconds kDelayedShow{400};

    ApplicationController(Parts parts, WindowedLaunchRequest launch, QObject* parent = nullptr);
    ~ApplicationController() override;

    // The launch checks: entitlements, then the instance lock; a failure is
    // kept as the launch block. Then the start-up order, or the block's alert
    // and the end. Once.
    void launch();

    // The application became active or resigned it.
    void didBecomeActive();
    void didResignActive();
    // The launcher was started again with nothing to open: the menu-bar window.
    void reopen();
    // The process is about to end.
    void willTerminate();

    // Routes each URL (file URLs are storage files), then one mount prompt
    // for the files.
    void openURLs(const std::vector<std::string>& urls);
    // A file-manager action: its refusal text, or none once accepted.
    std::optional<QString> performService(const ServiceRequest& request);
    // A launcher action: the open panel or the storage library, as the menus open them.
    void performLauncherCommand(LauncherCommand command);

    // A quit request (menu, shortcut, popover, SIGINT).
    void requestTermination();
    // A logout, restart or shut-down (logind, SIGTERM, the session manager):
    // quits without asking and without force. `delay` holds the system back
    // until the quit flow ends.
    void requestPowerOffTermination(SleepDelay delay = {});

    // The saved passwords changed: the sidebar snapshot again.
    void savedPasswordsChanged();
    // The volume manager's current volumes to the sidebar snapshot.
    void refreshVolumeSidebarState();
    // A warning with one "OK" button.
    void showAlert(const QString& title, const QString& message);

    const std::optional<LaunchBlock>& launchBlock() const noexcept { return launchBlock_; }
    bool receivedOpenRequest() const noexcept { return receivedOpenRequest_; }
    bool isQuitting() const noexcept { return quitting_; }
    bool holdsPowerOffDelay() const noexcept { return powerOffDelay_ != nullptr; }

    static constexpr const char* kLogSubsystem = "com.ombrix.tessarinemount";
    static constexpr const char* kLogCategory = "application-lifecycle";

private:
    void start();
    QCoro::Task<> delayedShow();
    QCoro::Task<> awaitStorageSetup();
    QCoro::Task<> quit();
    void cancelQuit();
    void endQuit(bool terminate);
    QCoro::Task<> savePendingLogoutNotification(int64_t failedEjectionCount, bool cleanupDidNotFinish);
    void showMountInProgressAlert();
    void addToSavedStorages(StorageURL url);
    void lifecycleLog(const std::string& line) const;

    Parts parts_;
    WindowedLaunchRequest launch_;
    bool launched_ = false;
    bool receivedOpenRequest_ = false;
    std::optional<LaunchBlock> launchBlock_;
    bool quitting_ = false;
    SleepDelay powerOffDelay_;
    // Ends the delayed step's wait when the controller goes.
    std::stop_source stop_;
};

}  // namespace tessarine
