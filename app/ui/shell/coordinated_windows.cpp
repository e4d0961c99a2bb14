/*
 * Opens the windows that the coordinator keeps, and starts its open panel. Each window lives in a
 * slot that is filled on first use, and the settings window is one such slot.
 */
#include "app/ui/shell/coordinated_windows.h"

#include <QApplication>

#include "app/runtime/owned_task.h"
#include "app/volumes/mount_error.h"
#include "app/volumes/volume_manager.h"

namespace tessarine {

void showCoordinatedWindow(WindowCoordinator& windows, QPointer<QWidget>& slot,
                           const CoordinatedWindowRequest& request) {
    // QPointer turns null when its widget is destroyed, so a window deleted since the last call is
    // made again here.
    if (!slot) slot = windows.makeWindow(request);
    if (slot) windows.present(*slot);
}

void showSettingsWindow(WindowCoordinator& windows) {
    const Qt::WindowFlags flags = Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                  Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint;
    // The title reuses the translated menu text without its ellipsis: "Settings…" becomes
    // "Settings".
    showCoordinatedWindow(
        windows, windows.settingsWindow,
        {QApplication::translate("AppCommands", "Settings…").remove(QStringLiteral("…")),
         QStringLiteral("SettingsWindow"), CoordinatedWindowRequest::Content::settings, flags, std::nullopt});
}

void chooseStorageToMount(WindowCoordinator& windows, const VolumeManager& manager, QObject& owner) {
    // The limit is checked before any panel opens, so at the limit the user sees the alert alone.
    if (!manager.canStartAnotherMount()) {
        windows.alert(MountError::mountLimitReached(VolumeManager::kMountLimit));
        return;
    }
    WindowCoordinator* coordinator = &windows;
    startOwnedTask(&owner, [coordinator](TaskOwner<QObject>) -> QCoro::Task<> {
        QCoro::Task<> choosing = coordinator->chooseStorageToMount();
        co_await std::move(choosing);
    });
}

}  // namespace tessarine
