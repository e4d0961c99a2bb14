#pragma once

// The windowed application as one object that owns its parts. run() builds
// them in the order of the members below, launches the controller from the
// event loop and runs the loop; the parts go in reverse order, the
// QApplication among the last. A closure that calls a member function
// captures `this`: the part holding it goes first, and calls it only from
// the loop. One that may outlive its part (the start-up clean-up's, a
// refusal's delivery) holds what it reaches instead.

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/application/application_controller.h"
#include "app/application/instance_lock.h"
#include "app/application/live_application.h"
#include "app/application/termination_signals.h"
#include "app/cloud/domain/cloud_domain.h"
#include "app/protection/storage_guard_settings_model.h"
#include "app/runtime/clock.h"
#include "app/settings/system_events.h"
#include "app/ui/diagnostics/diagnostic_report_export.h"
#include "app/ui/shell/storage_file_operation_flow.h"
#include "app/ui/windows/window_application_parts.h"

class QWidget;

namespace tessarine {

class AppCommands;
class AppWindowCoordinator;
class CoordinatorApplicationWindows;
class DesktopWorkspace;
class InstanceRequestServer;
class LiveApplicationVolumes;
class QtFilePanelPresenter;
class StorageSetupModel;
struct InstanceRequest;

// It is the controller's hooks too, each slot on this build's services, and
// the parts its windows take from it.
class WindowedApplication final : private ApplicationHooks, private WindowApplicationParts {
public:
    WindowedApplication(int argc, char** argv, WindowedLaunchRequest request, WindowedApplicationServices& services);
    ~WindowedApplication() override;
    WindowedApplication(const WindowedApplication&) = delete;
    WindowedApplication& operator=(const WindowedApplication&) = delete;

    // Once: runs until the quit flow ends the loop; answers the process's
    // exit status.
    int run();

private:
    // The build, in the order of the members (windowed_application.cpp).
    void build();
    void buildApplication();
    void buildStorageOperations();
    void buildStorageProtection();
    void buildAutomaticEjection();
    void buildController();
    // SIGINT, SIGTERM, the session manager's logout, the application's
    // activation and the saved passwords, each to the controller.
    void connectController();

    // The windows and the tray (windowed_application_windows.cpp).
    void buildWindows();
    void buildMenuBar();
    void dismissPopover() override;
    void showPopover() override;
    void addCommands(QWidget& window) override;
    QWidget* settingsContent() override;
    QWidget* logContent() override;
    QWidget* setupContent(StorageSetupModel& model, std::function<void()> cancel) override;
    QWidget* newStorageContent(std::function<void()> finish) override;

    // The controller's hooks on this build's services
    // (windowed_application_hooks.cpp).
    std::vector<std::string> missingEntitlements() override;
    bool acquireInstanceLock() override;
    bool forwardToRunningInstance() override;
    void registerServicesProvider() override;
    std::optional<std::string> answerInstanceRequest(const InstanceRequest& received);
    QCoro::Task<> ensureFileSystemRegistration() override;
    void scheduleProtectionRefresh() override;
    // The protection notices: the service's denial queue, polled while the
    // console session is this user's.
    void startProtectionMonitoring() override;
    QCoro::Task<> publishSidebarState(std::vector<MountedVolume> volumes) override;
    void startAutomaticEjection() override;
    void stopAutomaticEjection() override;
    QCoro::Task<> deliverPendingNotification() override;
    QCoro::Task<> awaitAutomaticEjection() override;
    bool systemPowerOffInProgress() override;
    void setSystemPowerOffInProgress(bool inProgress) override;
    QCoro::Task<> savePendingLogoutNotification(int64_t failedEjectionCount, bool cleanupDidNotFinish) override;
    bool storageQuitLogsOut() override;
    bool cloudQuitLogsOut() override;
    QCoro::Task<> googleSignOut() override;
    QCoro::Task<> removeAllCloudCredentials() override;
    QCoro::Task<> tearDownCloudDomain() override;
    QCoro::Task<int64_t> removeCloudBootstrapTemporaries() override;
    void replyToTermination(bool terminate) override;
    bool handleCloudContextAction(const std::string& url) override;
    // Sign-in ends on its loopback redirect, never on a URL of the
    // application's, so these take none.
    bool handleGoogleSignIn(const std::string& url) override;
    std::optional<std::string> pendingAuthorizationScheme() override;
    void completeAuthorization(const std::string& url) override;
    bool beginStorageFileOperation(StorageFileOperationAction action, StorageURL url) override;
    bool isInCloudSyncFolder(const std::string& path) override;
    void reportRefusedService(const QString& text) override;
    // A refused file-manager action as a desktop notification, where one can
    // be shown.
    void notifyRefusal(const QString& text);

    void quit();
    void openSettings() override;
    static bool inCloudSyncFolder(const std::string& path);

    // QApplication keeps a reference to the count.
    int argc_;
    char** argv_;
    WindowedLaunchRequest request_;
    WindowedApplicationServices& services_;
    std::optional<QApplication> application_;
    std::optional<LiveClock> clock_;
    std::unique_ptr<AlertPresenter> alerts_;
    VolumeManager* manager_ = nullptr;
    std::shared_ptr<DesktopWorkspace> workspace_;
    std::optional<CloudDomain> cloudDomain_;
    std::shared_ptr<QtFilePanelPresenter> panels_;
    // The closed-storage file operations of the menu, the file manager's
    // services and the protection notices; one flow at a time.
    std::optional<StorageFileOperationFlow> storageOperations_;
    // Storage protection's model for the Settings window; it outlives every
    // window that shows it. The launch starts its notice poll.
    std::optional<StorageGuardSettingsModel> storageProtection_;
    std::optional<SystemEvents> quietEvents_;
    SystemEvents* systemEvents_ = nullptr;
    std::optional<AppInstanceLock> instanceLock_;
    int exitStatus_ = 0;
    // The controller once it is made, for the parts made before it.
    QPointer<ApplicationController> controller_;
    std::unique_ptr<LiveApplicationVolumes> volumes_;
    std::unique_ptr<ApplicationWindows> windows_;
    std::unique_ptr<MenuBarController> menuBar_;
    std::unique_ptr<InstanceRequestServer> server_;
    ImportantNotificationCenter* notifications_ = nullptr;
    // Before the commands that reach it, so that it outlives them.
    std::optional<AppDiagnosticReportCoordinator> diagnostics_;
    std::unique_ptr<AppCommands> commands_;
    // The window coordinator made here, whose settings the protection
    // notices and the error alerts open; none with windows of the services'.
    AppWindowCoordinator* settingsWindows_ = nullptr;
    // The tray's and the menu commands' windows target; its windows take the
    // commands' keys.
    CoordinatorApplicationWindows* coordinated_ = nullptr;
    std::unique_ptr<AutomaticEjectionController> ownEjection_;
    AutomaticEjectionController* automaticEjection_ = nullptr;
    // What the services stand in for this object's hooks, when they do.
    std::unique_ptr<ApplicationHooks> adjustedHooks_;
    std::optional<ApplicationController> ownedController_;
    std::optional<TerminationSignals> terminationSignals_;
    uint64_t passwordObserver_ = 0;
};

}  // namespace tessarine
