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
#include "app/volumes/system/shared_volume_manager.h"
#include "app/volumes/volume_manager.h"

namespace tessarine {

class AlertPresenter;
class Clock;
class MenuBarController;
class VolumeManager;

// The parts of the windowed application that this build gives, owned
// elsewhere; a slot answers none (null) where the build has no such part.
class WindowedApplicationServices {
public:
    virtual ~WindowedApplicationServices() = default;

    // The volume manager the application drives; asked after the QApplication is made.
    virtual VolumeManager& volumeManager() = 0;
    // The windows; none: the window coordinator's, made by the application.
    virtual std::unique_ptr<ApplicationWindows> makeWindows(VolumeManager& manager, AlertPresenter& alerts) = 0;
    // The session and power events (a power-off's delay held by the quit
    // flow); none: none arrive.
    virtual SystemEvents* systemEvents() = 0;
    // The automatic ejection controller over those events; none: one made
    // here, with no idle-time source.
    virtual AutomaticEjectionController* automaticEjection() = 0;
    // The important notification centre; none: the previous logout's record
    // stays until a run that can show it.
    virtual ImportantNotificationCenter* notifications() = 0;
    // The menu-bar window's controller; none: the tray item and its popover
    // (`quit` is the application's quit request).
    virtual std::unique_ptr<MenuBarController> makeMenuBar(VolumeManager& manager, AlertPresenter& alerts,
                                                           std::function<void()> quit) = 0;
    // Who shows alerts; none: alert windows.
    virtual std::unique_ptr<AlertPresenter> makeAlertPresenter(Clock& clock) = 0;
    // Hands a desktop notification to the notification server (a refused
    // file-manager action); with none it does nothing, and standard error
    // alone has the text. The delivery may outlive the application.
    virtual QCoro::Task<> deliverNotification(ImportantNotificationMessage message) = 0;
    // Hooks that the controller takes in place of the application's own
    // (`live`, which outlives them); none: the application's own.
    virtual std::unique_ptr<ApplicationHooks> adjustHooks(ApplicationHooks& live) = 0;
};

// The shared volume manager of the windowed application.
class WindowedVolumeManagerSetup final : public SharedVolumeManagerSetup {
public:
    // The live mount and protection operations, its questions asked in
    // alerts, and the file manager showing each mounted volume.
    LiveSystemOptions options() override;
    // The watcher of unmounts from outside and the installed file-system
    // modules.
    VolumeManager::Environment environment() override;
};

// Runs the windowed application until its quit flow ends it; answers the
// process's exit status. `services` outlive the run.
int runWindowedApplication(int argc, char** argv, WindowedLaunchRequest request, WindowedApplicationServices& services);

}  // namespace tessarine
