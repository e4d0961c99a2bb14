#pragma once

// The windowed application's composition: the QApplication, the controller
// over the shared volume manager, the tray, the instance lock and socket,
// the termination signals, and the services that exist in this build.

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

#include "app/application/application_ports.h"
#include "app/settings/system_events.h"
#include "app/shell/windowed_launch.h"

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
    // The session and power events; none: none arrive.
    std::function<std::unique_ptr<SystemEvents>()> makeSystemEvents;
    // The menu-bar window's controller; none: the tray item and its popover
    // (`quit` is the application's quit request).
    std::function<std::unique_ptr<MenuBarController>(VolumeManager&, AlertPresenter&, std::function<void()> quit)>
        makeMenuBar;
    // Who shows alerts; none: alert windows.
    std::function<std::unique_ptr<AlertPresenter>(Clock&)> makeAlertPresenter;
    // Hands a desktop notification to the notification server; none: the
    // previous logout's record stays until a build that can show it.
    std::function<QCoro::Task<>(ImportantNotificationMessage)> deliverNotification;
    // Seconds since the user's last input; none: no period counts as idle.
    std::function<QCoro::Task<double>()> idleSeconds;
    // Changes the hooks before the controller takes them.
    std::function<void(ApplicationHooks&)> adjustHooks;
};

// Runs the windowed application until its quit flow ends it; answers the
// process's exit status.
int runWindowedApplication(int argc, char** argv, WindowedLaunchRequest request, WindowedApplicationServices services);

}  // namespace tessarine
