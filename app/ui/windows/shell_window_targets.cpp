/*
 * Forwards menu and tray commands to the application's window coordinator, translating arguments
 * where the two sides use different types. Most commands pass straight through. The settings and
 * log windows take a longer path: `makeWindow` and `present` both go through `show`, which has the
 * coordinator open the window and then hands it back as a widget. The pointers remembered from
 * that are what `present` later uses to recognise the two windows.
 */
#include "app/ui/windows/shell_window_targets.h"

#include "app/ui/windows/window_coordinator.h"
#include "app/volumes/mount_error.h"
#include "app/volumes/volume_manager.h"

namespace tessarine {

void ShellWindowTargets::showNewStorage() { coordinator_.showNewStorage(); }

void ShellWindowTargets::choosePasswordChangeTarget(bool add) { coordinator_.choosePasswordChangeTarget(add); }

void ShellWindowTargets::chooseHiddenVolumeHost() { coordinator_.chooseHiddenVolumeHost(); }

void ShellWindowTargets::chooseKeyBlockBackupContainer() { coordinator_.chooseKeyBlockBackupContainer(); }

void ShellWindowTargets::chooseKeyBlockRestoreContainer() { coordinator_.chooseKeyBlockRestoreContainer(); }

void ShellWindowTargets::showStorageLibrary() { coordinator_.showStorageLibrary(); }

void ShellWindowTargets::presentMountPrompt(std::vector<StorageURL> urls) { coordinator_.presentMountPrompt(urls); }

QCoro::Task<> ShellWindowTargets::chooseStorageToMount() { return coordinator_.chooseStorageToMount(); }

// Reported through the coordinator's service hooks, so the alert takes the same route as the
// coordinator's other services.
void ShellWindowTargets::alert(const MountError& error) { coordinator_.hooks().services->alert(error); }

void ShellWindowTargets::showProperties(const MountedVolume& volume) { coordinator_.showStorageProperties(volume); }

void ShellWindowTargets::addToSavedStorages(const MountedVolume& volume) { coordinator_.addToLibrary(volume); }

// Rewrites the tray's account action as the cloud context request the coordinator understands. For
// example, `logOut` becomes `logOutProvider`, with the provider copied alongside.
void ShellWindowTargets::performCloudAccountAction(CloudAccountAction action, CloudProviderKind provider) {
    CloudContextActionRequest request;
    switch (action) {
        case CloudAccountAction::connect:
            request.action = CloudContextAction::connectProvider;
            break;
        case CloudAccountAction::disconnect:
            request.action = CloudContextAction::disconnectProvider;
            break;
        case CloudAccountAction::logOut:
            request.action = CloudContextAction::logOutProvider;
            break;
    }
    request.provider = provider;
    coordinator_.performTrayCloudAction(request);
}

// The coordinator's show call comes first and its window is read afterwards, since that call may
// have replaced the window.
QWidget* ShellWindowTargets::show(CoordinatedWindowRequest::Content content) {
    ManagedWindow* window = nullptr;
    switch (content) {
        case CoordinatedWindowRequest::Content::settings:
            coordinator_.showSettings();
            window = coordinator_.settingsWindow();
            break;
        case CoordinatedWindowRequest::Content::log:
            coordinator_.showLog();
            window = coordinator_.logWindow();
            break;
    }
    // `ManagedWindow` is not a widget type, so this is a cast across to the other base. It gives
    // null when there is no window or when the window is not a widget.
    return dynamic_cast<QWidget*>(window);
}

// Stores the result in the pointer that matches the content, because `present` compares against
// it.
QWidget* ShellWindowTargets::makeWindow(const CoordinatedWindowRequest& request) {
    QWidget* window = show(request.content);
    (request.content == CoordinatedWindowRequest::Content::settings ? settingsWindow : logWindow) = window;
    return window;
}

// Recognises the window by address. The remembered pointer is stored again after showing, as the
// coordinator may answer with a different window; any other widget is simply shown, raised and
// activated here.
void ShellWindowTargets::present(QWidget& window) {
    if (&window == settingsWindow.data()) {
        settingsWindow = show(CoordinatedWindowRequest::Content::settings);
    } else if (&window == logWindow.data()) {
        logWindow = show(CoordinatedWindowRequest::Content::log);
    } else {
        window.show();
        window.raise();
        window.activateWindow();
    }
}

}  // namespace tessarine
