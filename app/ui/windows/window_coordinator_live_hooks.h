#pragma once

// The coordinator's hooks on the running system.

#include <functional>
#include <memory>

#include "app/ui/windows/window_coordinator.h"

namespace tessarine {

class AlertPresenter;
class Clock;
class FilePanelPresenter;
class UserDefaultsObserver;
class Workspace;
struct LiveSystemOptions;

class CloudDomain;

struct LiveWindowServices {
    VolumeManager& manager;
    // Outlive the hooks.
    AlertPresenter& alerts;
    Clock& clock;
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<FilePanelPresenter> panels;
    std::shared_ptr<UserDefaultsObserver> defaultsObserver;
    // Closes and opens the tray's popover.
    std::function<void()> dismissPopover;
    std::function<void()> showPopover;
    StorageSetupModel::Hooks storageSetup;
    // The settings the error alert's "Open Settings" opens.
    std::function<void()> openSettings;
    // Adds the menu commands' keys to each window made; none: no keys.
    std::function<void(QWidget& window)> addCommands;
    // The windows whose contents other layers own; none: an empty window.
    std::function<QWidget*()> settingsContent;
    std::function<QWidget*()> logContent;
    std::function<QWidget*(StorageSetupModel&, std::function<void()> cancel)> setupContent;
    std::function<QWidget*(std::function<void()> finish)> newStorageContent;
    // The cloud drives and their items; outlives the hooks.
    CloudDomain& cloudDomain;
};

// The volume manager's questions while it opens a storage, asked in alerts
// of `alerts` (which outlives the manager): a container another holder marked
// in use, and a storage already open read-only.
void bindStorageQuestions(LiveSystemOptions& options, AlertPresenter& alerts);

// Frames are kept beside the standard settings file.
AppWindowCoordinator::Hooks liveWindowCoordinatorHooks(LiveWindowServices services);

}  // namespace tessarine
