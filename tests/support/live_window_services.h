#pragma once

// The live window hooks' services with nothing but what every test gives:
// the manager, the alerts, the clock, a cloud domain and the application's
// parts (none: no popover, Settings window, keys or contents). A test sets
// the members its windows need. And the live windows over a frame store and
// defaults of the test's own.

#include <filesystem>

#include "app/ui/windows/live_window_coordinator_factory.h"
#include "app/ui/windows/window_coordinator_live_hooks.h"
#include "app/ui/windows/window_factory.h"
#include "app/ui/windows/window_frames.h"
#include "platform/defaults/user_defaults.h"
#include "tests/support/uninstalled_cloud_domain.h"

namespace tessarine::testing {

// The application's parts over scripts a test sets; an empty script does
// nothing or answers none.
class ScriptedWindowParts final : public WindowApplicationParts {
public:
    void dismissPopover() override {
        if (onDismissPopover) onDismissPopover();
    }
    void showPopover() override {
        if (onShowPopover) onShowPopover();
    }
    void openSettings() override {
        if (onOpenSettings) onOpenSettings();
    }
    void addCommands(QWidget& window) override {
        if (onAddCommands) onAddCommands(window);
    }
    QWidget* settingsContent() override { return onSettingsContent ? onSettingsContent() : nullptr; }
    QWidget* logContent() override { return onLogContent ? onLogContent() : nullptr; }
    QWidget* setupContent(StorageSetupModel& model, std::function<void()> cancel) override {
        return onSetupContent ? onSetupContent(model, std::move(cancel)) : nullptr;
    }
    QWidget* newStorageContent(std::function<void()> finish) override {
        return onNewStorageContent ? onNewStorageContent(std::move(finish)) : nullptr;
    }

    std::function<void()> onDismissPopover;
    std::function<void()> onShowPopover;
    std::function<void()> onOpenSettings;
    std::function<void(QWidget& window)> onAddCommands;
    std::function<QWidget*()> onSettingsContent;
    std::function<QWidget*()> onLogContent;
    std::function<QWidget*(StorageSetupModel&, std::function<void()> cancel)> onSetupContent;
    std::function<QWidget*(std::function<void()> finish)> onNewStorageContent;
};

// Parts with no scripts, for the tests that need none.
inline ScriptedWindowParts& noWindowParts() {
    static ScriptedWindowParts parts;
    return parts;
}

inline LiveWindowServices liveWindowServices(VolumeManager& manager, AlertPresenter& alerts, Clock& clock,
                                             CloudDomain& cloudDomain = uninstalledCloudDomain(),
                                             WindowApplicationParts& application = noWindowParts()) {
    return LiveWindowServices{manager, alerts, clock, nullptr, nullptr, nullptr, {}, application, cloudDomain};
}

// The live windows, their frames and the library's resize mark kept in
// `settingsFile`, without the menu commands' keys; `made` counts them.
class FramedLiveWindows final : public LiveWindowCoordinatorFactory {
public:
    FramedLiveWindows(const LiveWindowServices& services, const std::filesystem::path& settingsFile)
        : LiveWindowCoordinatorFactory(services), frames_(settingsFile), defaults_(settingsFile) {}

    OwnedWindow makeWindow(const WindowRequest& request, ManagedWindowDelegate& delegate,
                           const Content& content) override {
        ++made;
        return makeCoordinatedWindow(request, delegate, content, frames_, defaults_);
    }
    void libraryUserResized() override { defaults_.set(kStorageLibraryUserResizedKey, true); }

    int made = 0;

private:
    WindowFrameStore frames_;
    UserDefaults defaults_;
};

}  // namespace tessarine::testing
