#pragma once

// What the live window hooks take from the application that owns them: the
// tray's popover, the Settings window, the menu commands' keys and the
// windows whose contents other layers own. WindowedApplication implements it.

#include <functional>

class QWidget;

namespace tessarine {

class StorageSetupModel;

class WindowApplicationParts {
public:
    virtual ~WindowApplicationParts() = default;

    // Closes and opens the tray's popover.
    virtual void dismissPopover() = 0;
    virtual void showPopover() = 0;
    // The settings the error alert's "Open Settings" opens.
    virtual void openSettings() = 0;
    // Adds the menu commands' keys to each window made.
    virtual void addCommands(QWidget& window) = 0;
    // The windows whose contents other layers own; none: an empty window.
    virtual QWidget* settingsContent() = 0;
    virtual QWidget* logContent() = 0;
    virtual QWidget* setupContent(StorageSetupModel& model, std::function<void()> cancel) = 0;
    virtual QWidget* newStorageContent(std::function<void()> finish) = 0;
};

}  // namespace tessarine
