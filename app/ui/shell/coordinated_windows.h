#pragma once

// The window-coordinator actions that the menu commands and the menu-bar
// popover share.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "app/ui/shell/command_targets.h"

namespace tessarine {

class VolumeManager;

// Makes the window of `slot` through the coordinator on first use, then
// hands it to the coordinator to bring forward.
void showCoordinatedWindow(WindowCoordinator& windows, QPointer<QWidget>& slot,
                           const CoordinatedWindowRequest& request);
// The settings window, titled "Settings" and made once.
void showSettingsWindow(WindowCoordinator& windows);
// Reports the mount limit when no further mount may start; otherwise starts
// the coordinator's open panel in a task that `owner` ends when it goes.
void chooseStorageToMount(WindowCoordinator& windows, const VolumeManager& manager, QObject& owner);

}  // namespace tessarine
