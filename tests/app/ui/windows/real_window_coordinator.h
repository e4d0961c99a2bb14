#pragma once

// The recording coordinator with real CoordinatedWindows on the test's X
// display: frames kept in a config folder of the test's own, the prompt's
// and the properties' own views as contents, and the menu commands' keys on
// every window made.

#include <QApplication>
#include <QLineEdit>
#include <QLocale>

#include <filesystem>
#include <memory>
#include <string>

#include "app/ui/mount/mount_prompt_view.h"
#include "app/ui/mount/mounted_storage_properties_view.h"
#include "app/ui/shell/app_commands.h"
#include "app/ui/windows/coordinated_window.h"
#include "app/ui/windows/shell_window_targets.h"
#include "app/ui/windows/window_factory.h"
#include "app/ui/windows/window_frames.h"
#include "tests/app/ui/windows/recording_coordinator.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::testing {

// The default locale for a scope.
class ScopedDefaultLocale {
public:
    explicit ScopedDefaultLocale(const QLocale& locale) : previous_(QLocale()) { QLocale::setDefault(locale); }
    ~ScopedDefaultLocale() { QLocale::setDefault(previous_); }
    ScopedDefaultLocale(const ScopedDefaultLocale&) = delete;
    ScopedDefaultLocale& operator=(const ScopedDefaultLocale&) = delete;

private:
    QLocale previous_;
};

struct RealCoordinatorFixture : CoordinatorFixture {
    explicit RealCoordinatorFixture(std::string path = "/srv/storages/Team Files.tvc")
        : CoordinatorFixture(std::move(path)) {
        rebuild();
    }
    ~RealCoordinatorFixture() {
        commands.reset();
        targets.reset();
        coordinator.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // A new coordinator, frame store and menu commands over the same config folder.
    void rebuild() {
        commands.reset();
        targets.reset();
        coordinator.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        frames = std::make_unique<WindowFrameStore>(settingsFile);
        CoordinatorScripts& h = scripts;
        h.makeWindow = [this](const WindowRequest& request, ManagedWindowDelegate& delegate,
                              const WindowCoordinatorFactory::Content& content) {
            OwnedWindow window = makeCoordinatedWindow(request, delegate, content, *frames, defaults);
            if (commands) commands->addShortcuts(*dynamic_cast<QWidget*>(window.get()));
            return window;
        };
        h.present = [](ManagedWindow& window) { window.raise(); };
        // Stand-ins with a control, as the settings and the log have.
        h.settingsContent = [] { return new QLineEdit(QStringLiteral("Settings")); };
        h.logContent = [] { return new QLineEdit(QStringLiteral("Log")); };
        h.promptContent = [this](MountPromptModel& model) -> QWidget* {
            return new MountPromptView(model, {prompt.panels, alerts, nullptr});
        };
        h.propertiesContent = [this](MountedStoragePropertiesModel& model) -> QWidget* {
            return new MountedStoragePropertiesView(model, *alerts);
        };
        coordinator = std::make_unique<AppWindowCoordinator>(*prompt.manager, hooks());
        targets = std::make_unique<ShellWindowTargets>(*coordinator);
        commands = std::make_unique<AppCommands>(AppCommands::Targets{
            *prompt.manager, *alerts, liveMountedStorageProcesses(), targets.get(), nullptr, nullptr, nullptr, {}, {}});
    }

    static CoordinatedWindow* widget(ManagedWindow* window) { return dynamic_cast<CoordinatedWindow*>(window); }
    CoordinatedWindow* promptWidget() const {
        return widget(coordinator->promptWindow(AppWindowCoordinator::promptKey(prompt.path)));
    }
    // Brings `window` forward and waits until it is the active one.
    static bool activate(QWidget& window) {
        window.raise();
        window.activateWindow();
        return pumpUntil([&] { return QApplication::activeWindow() == &window; });
    }

    TemporaryFolder config;
    std::filesystem::path settingsFile = config.file("defaults.json");
    UserDefaults defaults{settingsFile};
    std::unique_ptr<WindowFrameStore> frames;
    std::shared_ptr<ScriptedAlertPresenter> alerts = std::make_shared<ScriptedAlertPresenter>();
    std::unique_ptr<ShellWindowTargets> targets;
    std::unique_ptr<AppCommands> commands;
};

}  // namespace tessarine::testing
