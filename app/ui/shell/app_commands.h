#pragma once

// The application's menu commands: one set of actions shared by the menu bar
// of the application's windows and the tray's context menu, enabled by the
// state of the volume manager, the file operations and the diagnostic
// report. A command whose target is not part of this build stays disabled.

#include <QMenu>
#include <QObject>

#include <functional>

#include <stop_token>

#include "app/ui/shell/command_targets.h"
#include "app/ui/shell/eject_flow_services.h"

class QAction;
class QMenuBar;

namespace tessarine {

class AlertPresenter;
class StorageFileOperationUI;
class VolumeManager;

class AppCommands final : public QObject {
    Q_OBJECT

public:
    struct Targets {
        VolumeManager& manager;
        // The eject flow's alerts and process listing.
        AlertPresenter& alerts;
        std::shared_ptr<const MountedStorageProcesses> processes = liveMountedStorageProcesses();
        WindowCoordinator* windows = nullptr;
        MenuBarController* menuBar = nullptr;
        DiagnosticReportCoordinator* diagnostics = nullptr;
        StorageFileOperationUI* storageOperations = nullptr;
        // The About window; showAboutPanel when empty.
        std::function<void()> showAbout;
        // The application's quit flow; none: "Quit" stays disabled.
        std::function<void()> quit;
    };

    explicit AppCommands(Targets targets, QObject* parent = nullptr);
    ~AppCommands() override;

    // Application menu.
    QAction* settings;
    QAction* about;
    QAction* quit;
    // File menu, in order, with the two submenus between.
    QAction* newStorage;
    QAction* openStorage;
    QAction* changePassword;
    QAction* addPassword;
    QAction* createHiddenVolume;
    QAction* backUpKeyBlock;
    QAction* restoreKeyBlock;
    QAction* mountedStorages;
    QMenu openRecent;
    QAction* storageLibrary;
    QMenu storageFileOperations;
    QAction* ejectAll;
    // Window menu.
    QAction* showMainWindow;
    QAction* log;
    // Help menu.
    QAction* exportDiagnosticReport;

    // The application, File, Window and Help menus, each reachable by Alt and
    // its underlined letter.
    void populate(QMenuBar& bar);
    // The tray's secondary-click menu: the application's commands, the File
    // menu's items, the log, the diagnostic report and About, and Quit last.
    void populateTrayMenu(QMenu& menu);
    // The File menu's items, dividers included.
    void addFileItems(QMenu& menu);
    // The commands that have keys, on `window`: without a menu bar shared by
    // every window, each window takes them itself.
    void addShortcuts(QWidget& window);

private:
    void rebuildOpenRecent();
    void updateEnabled();
    void startEjectAll();

    Targets targets_;
    // Stops the eject flows this set started when it goes.
    std::stop_source stop_;
};

}  // namespace tessarine
