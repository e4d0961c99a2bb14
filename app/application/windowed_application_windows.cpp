/*
 * Builds the application's windows and its tray menu, then routes popover, shortcut and settings
 * requests to whatever was built. For both builds services_ is asked first, and the live objects
 * are made only when it returns null. buildWindows has to run before buildMenuBar, because the
 * tray and the commands take their window targets from coordinated_, which buildWindows sets. The
 * content methods create the widgets for individual windows out of the same shared members.
 */
#include "app/application/windowed_application.h"

#include "app/application/coordinator_application_windows.h"
#include "app/runtime/user_defaults_observer.h"
#include "app/settings/storage_setup_live_hooks.h"
#include "app/ui/diagnostics/debug_log_view.h"
#include "app/ui/library/saved_storage_library.h"
#include "app/ui/newstorage/live_new_storage_sheet.h"
#include "app/ui/settings/settings_view.h"
#include "app/ui/settings/storage_setup_view.h"
#include "app/ui/shell/app_commands.h"
#include "app/ui/shell/tray_menu_bar_controller.h"
#include "app/ui/windows/window_coordinator.h"
#include "app/ui/windows/window_coordinator_live_hooks.h"
#include "app/volumes/system/shared_volume_manager.h"
#include "app/volumes/volume_manager.h"
#include "platform/defaults/user_defaults.h"

namespace tessarine {

void WindowedApplication::buildWindows() {
    VolumeManager& manager = *manager_;
    // When services_ supplies the windows, the return below leaves settingsWindows_ and
    // coordinated_ unassigned, and the code that tests them skips its work.
    windows_ = services_.makeWindows(manager, *alerts_);
    if (windows_) return;
    // The window coordinator's hooks go with the windows, before every member
    // their closures reach.
    LiveWindowServices windowServices{manager,
                                      *alerts_,
                                      *clock_,
                                      workspace_,
                                      panels_,
                                      std::make_shared<UserDefaultsObserver>(),
                                      LiveStorageSetupHooks::live(),
                                      *this,
                                      *cloudDomain_};
    auto coordinator =
        std::make_unique<AppWindowCoordinator>(manager, liveWindowCoordinatorHooks(std::move(windowServices)));
    // Plain pointers are kept to the coordinator and, below, to its wrapper before each is moved
    // on. Ownership ends up in windows_, so neither pointer may be used once windows_ is replaced
    // or destroyed.
    settingsWindows_ = coordinator.get();
    auto owned = std::make_unique<CoordinatorApplicationWindows>(std::move(coordinator), *alerts_);
    coordinated_ = owned.get();
    windows_ = std::move(owned);
}

void WindowedApplication::buildMenuBar() {
    VolumeManager& manager = *manager_;
    auto requestQuit = [this] { quit(); };
    menuBar_ = services_.makeMenuBar(manager, *alerts_, requestQuit);
    if (menuBar_) return;
    // Null when services_ supplied the windows; tray and commands are then built without window
    // targets.
    WindowCoordinator* windowTargets = coordinated_ ? &coordinated_->shellTargets() : nullptr;
    TrayMenuBarController::Targets trayTargets{
        manager, *alerts_, liveMountedStorageProcesses(), windowTargets, requestQuit, {}, {}, {}};
    auto tray = std::make_unique<TrayMenuBarController>(std::move(trayTargets));
    // The tray's secondary-click menu holds the menu commands.
    commands_ = std::make_unique<AppCommands>(AppCommands::Targets{manager,
                                                                   *alerts_,
                                                                   liveMountedStorageProcesses(),
                                                                   windowTargets,
                                                                   tray.get(),
                                                                   &*diagnostics_,
                                                                   &*storageOperations_,
                                                                   {},
                                                                   requestQuit});
    // The two refer to each other: the commands were given the tray's address above, so the tray
    // has to exist first and learn of the commands afterwards.
    tray->setCommands(*commands_);
    // An account changed from anywhere, the tray's rows or a URL, shows at once.
    if (coordinated_) {
        // With the tray as context object, Qt drops this connection when the tray is destroyed, so
        // the captured model pointer is not used after that.
        QObject::connect(&coordinated_->coordinator(), &AppWindowCoordinator::cloudAccountsChanged, tray.get(),
                         [model = &tray->cloudModel()] { model->refresh(); });
    }
    menuBar_ = std::move(tray);
}

void WindowedApplication::dismissPopover() {
    if (menuBar_) menuBar_->close();
}

void WindowedApplication::showPopover() {
    if (menuBar_) menuBar_->show();
}

void WindowedApplication::addCommands(QWidget& window) {
    // commands_ is not built when services_ supplied the menu bar, and the window then gets no
    // shortcuts.
    if (commands_) commands_->addShortcuts(window);
}

QWidget* WindowedApplication::settingsContent() {
    CloudDomain& cloudDomain = *cloudDomain_;
    // The closure captures the object behind cloudDomain, not the local reference, so it stays
    // usable after the return for as long as the object in cloudDomain_ lives.
    return SettingsView::makeLive(*storageProtection_, *alerts_, *manager_,
                                  [&cloudDomain] { return cloudDomain.signalCloudWorkingSet(); });
}

QWidget* WindowedApplication::logContent() { return new DebugLogView(*manager_); }

QWidget* WindowedApplication::setupContent(StorageSetupModel& model, std::function<void()> cancel) {
    return new StorageSetupView(model, std::move(cancel));
}

QWidget* WindowedApplication::newStorageContent(std::function<void()> finish) {
    return makeLiveNewStorageSheet(*manager_, SavedStorageLibrary::shared(), panels_, UserDefaults::standard(),
                                   notifyImportantEvent, std::move(finish));
}

// The application's own settings stand in for the system's.
void WindowedApplication::openSettings() {
    if (settingsWindows_) settingsWindows_->showSettings();
}

}  // namespace tessarine
