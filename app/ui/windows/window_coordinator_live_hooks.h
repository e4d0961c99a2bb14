#pragma once

// The coordinator's hooks on the running system.

#include <memory>

#include "app/ui/windows/window_application_parts.h"
#include "app/ui/windows/window_coordinator.h"

namespace tessarine {

class AlertPresenter;
class Clock;
class FilePanelPresenter;
class UserDefaultsObserver;
class Workspace;

class CloudDomain;

struct LiveWindowServices {
    VolumeManager& manager;
    // Outlive the hooks.
    AlertPresenter& alerts;
    Clock& clock;
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<FilePanelPresenter> panels;
    std::shared_ptr<UserDefaultsObserver> defaultsObserver;
    std::shared_ptr<StorageSetupModel::Hooks> storageSetup;
    // The popover, the Settings window, the commands' keys and the contents
    // of the application; outlives the hooks.
    WindowApplicationParts& application;
    // The cloud drives and their items; outlives the hooks.
    CloudDomain& cloudDomain;
};

// Frames are kept beside the standard settings file.
AppWindowCoordinator::Hooks liveWindowCoordinatorHooks(LiveWindowServices services);

}  // namespace tessarine
