#pragma once

// The windowed application's entry: a WindowedApplication
// (windowed_application.h) owns the QApplication, the controller over the
// shared volume manager, the tray, the instance lock and socket, the
// termination signals, and the services that exist in this build.

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

#include "app/application/application_ports.h"
#include "app/settings/automatic_ejection_controller.h"
#include "app/settings/important_notification_center.h"
#include "app/settings/system_events.h"
#include "app/shell/windowed_launch.h"
#include "app/volumes/system/live_volume_manager_system.h"
#include "app/volumes/volume_manager.h"

namespace tessarine {

class AlertPresenter;
class Clock;
class MenuBarController;
class VolumeManager;

struct WindowedApplicationServices {
    // The volume manager the application drives; asked after the QApplication is made.
    std::function<VolumeManager&()> volumeManager;
    // The windows; none: a stand-in that logs what it cannot show yet.
    std::function<std::unique_ptr<ApplicationWindows>(VolumeManager&, AlertPresenter&)> makeWindows;
    // The session and power events (a power-off's delay held by the quit
    // flow); none: none arrive.
    std::function<SystemEvents&()> systemEvents;
    // The automatic ejection controller over those events; none: one made
    // here, with no idle-time source.
    std::function<AutomaticEjectionController&()> automaticEjection;
    // The important notification centre; none: the previous logout's record
    // stays until a run that can show it.
    std::function<ImportantNotificationCenter&()> notifications;
    // The menu-bar window's controller; none: the tray item and its popover
    // (`quit` is the application's quit request).
    std::function<std::unique_ptr<MenuBarController>(VolumeManager&, AlertPresenter&, std::function<void()> quit)>
        makeMenuBar;
    // Who shows alerts; none: alert windows.
    std::function<std::unique_ptr<AlertPresenter>(Clock&)> makeAlertPresenter;
    // Hands a desktop notification to the notification server (a refused
    // file-manager action); none: standard error only.
    std::function<QCoro::Task<>(ImportantNotificationMessage)> deliverNotification;
    // Hooks that the controller takes in place of the application's own
    // (`live`, which outlives them); none: the application's own.
    std::function<std::unique_ptr<ApplicationHooks>(ApplicationHooks& live)> adjustHooks;
};

// The live volume manager's options in the windowed application: the live
// mount and protection operations, its questions asked in alerts, and the
// file manager showing each mounted volume.
LiveSystemOptions windowedVolumeManagerOptions();
// Its environment: the watcher of unmounts from outside and the installed
// file-system modules.
VolumeManager::Environment windowedVolumeManagerEnvironment();

// Runs the windowed application until its quit flow ends it; answers the
// process's exit status.
int runWindowedApplication(int argc, char** argv, WindowedLaunchRequest request, WindowedApplicationServices services);

}  // namespace tessarine
