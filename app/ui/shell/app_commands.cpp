/*
 * Creates the application's commands once as QActions, connects each to its target and puts the
 * same objects into the menu bar, the tray menu and the windows. Because the objects are shared,
 * enabling or disabling one shows everywhere at once. Signals from the volume manager, the
 * diagnostic report and the file operations lead back to updateEnabled, which works out the states
 * again. The list of recent storages is rebuilt on a signal of its own. Eject flows started here
 * carry a stop token that the destructor triggers.
 */
#include "app/ui/shell/app_commands.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenuBar>

#include "app/runtime/owned_task.h"
#include "app/ui/shell/about_panel.h"
#include "app/ui/shell/coordinated_windows.h"
#include "app/ui/shell/eject_flow.h"
#include "app/ui/shell/storage_file_operation_ui.h"
#include "app/volumes/volume_manager.h"
#include "engine/interface/policy/storage_build_policy.h"

namespace tessarine {
namespace {

QString commandText(const char* text) { return QApplication::translate("AppCommands", text); }

}  // namespace

// The order matters: actions are created first, then connected, then given their first state. The
// body reads targets_, since the parameter has been moved from.
AppCommands::AppCommands(Targets targets, QObject* parent) : QObject(parent), targets_(std::move(targets)) {
    // Each action is a child of this object and is deleted with it, whichever menus or windows it
    // was added to.
    const auto make = [this](const char* title, QKeySequence shortcut = {}) {
        auto* action = new QAction(commandText(title), this);
        action->setShortcut(shortcut);
        return action;
    };
    settings = make("Settings…");
    // Ctrl+, first, then whatever the desktop binds to its preferences.
    QList<QKeySequence> preferences{QKeySequence(Qt::CTRL | Qt::Key_Comma)};
    // The desktop's own bindings may include Ctrl+, again, and the check keeps it in the list
    // once. The first entry is the one a menu shows beside the command.
    for (const QKeySequence& key : QKeySequence::keyBindings(QKeySequence::Preferences)) {
        if (!preferences.contains(key)) preferences.append(key);
    }
    settings->setShortcuts(preferences);
    about = make("About Tessarine Mount");
    quit = make("Quit Tessarine Mount", QKeySequence(QKeySequence::Quit));
    newStorage = make("New Storage…", QKeySequence(Qt::CTRL | Qt::Key_N));
    openStorage = make("Open Storage…", QKeySequence(Qt::CTRL | Qt::Key_O));
    changePassword = make("Change Password…");
    addPassword = make("Add Password…");
    createHiddenVolume = make("Create Hidden Volume…");
    backUpKeyBlock = make("Back Up Key Block…");
    restoreKeyBlock = make("Restore Key Block…");
    mountedStorages = make("Mounted storages");
    openRecent.setTitle(commandText("Open Recent"));
    storageLibrary = make("Storage Library…");
    storageFileOperations.setTitle(commandText("Storage File Operations"));
    ejectAll = make("Eject All", QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_E));
    showMainWindow = make("Tessarine Mount", QKeySequence(Qt::CTRL | Qt::Key_0));
    log = make("Log", QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_L));
    exportDiagnosticReport = make("Export Diagnostic Report…");

    // The handlers copy this raw pointer. Their test covers a coordinator that was not given, not
    // one that has been destroyed, so it must outlive these actions.
    WindowCoordinator* windows = targets_.windows;
    connect(settings, &QAction::triggered, this, [windows] {
        if (windows) showSettingsWindow(*windows);
    });
    connect(log, &QAction::triggered, this, [windows] {
        if (!windows) return;
        const Qt::WindowFlags flags = Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                      Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint;
        showCoordinatedWindow(*windows, windows->logWindow,
                              {commandText("Tessarine Mount Log"), QStringLiteral("LogWindow"),
                               CoordinatedWindowRequest::Content::log, flags, std::nullopt});
    });
    connect(about, &QAction::triggered, this, [this] {
        if (targets_.showAbout)
            targets_.showAbout();
        else
            showAboutPanel();
    });
    connect(quit, &QAction::triggered, this, [this] {
        if (targets_.quit) targets_.quit();
    });
    // Connects a command that needs nothing but the coordinator. The call is copied into the
    // handler, which does the null test for all of them, so the lambdas below can take a
    // reference.
    const auto forward = [this, windows](QAction* action, auto call) {
        connect(action, &QAction::triggered, this, [windows, call] {
            if (windows) call(*windows);
        });
    };
    forward(newStorage, [](WindowCoordinator& w) { w.showNewStorage(); });
    // Change and Add share one chooser, and the flag tells them apart: false for Change, true for
    // Add.
    forward(changePassword, [](WindowCoordinator& w) { w.choosePasswordChangeTarget(false); });
    forward(addPassword, [](WindowCoordinator& w) { w.choosePasswordChangeTarget(true); });
    forward(createHiddenVolume, [](WindowCoordinator& w) { w.chooseHiddenVolumeHost(); });
    forward(backUpKeyBlock, [](WindowCoordinator& w) { w.chooseKeyBlockBackupContainer(); });
    forward(restoreKeyBlock, [](WindowCoordinator& w) { w.chooseKeyBlockRestoreContainer(); });
    forward(storageLibrary, [](WindowCoordinator& w) { w.showStorageLibrary(); });
    // Not made with forward, because it also needs the volume manager and this object.
    connect(openStorage, &QAction::triggered, this, [this, windows] {
        if (windows) chooseStorageToMount(*windows, targets_.manager, *this);
    });
    // Both commands do the same thing: they show the menuBar target.
    for (QAction* action : {mountedStorages, showMainWindow}) {
        connect(action, &QAction::triggered, this, [this] {
            if (targets_.menuBar) targets_.menuBar->show();
        });
    }
    connect(ejectAll, &QAction::triggered, this, &AppCommands::startEjectAll);
    connect(exportDiagnosticReport, &QAction::triggered, this, [this] {
        if (targets_.diagnostics) targets_.diagnostics->exportReport();
    });

    const std::pair<const char*, StorageFileOperationUI::Action> operations[] = {
        {"Move Storage to Trash…", StorageFileOperationUI::Action::trash},
        {"Delete Storage Permanently…", StorageFileOperationUI::Action::deletion},
        {"Move or Rename Storage…", StorageFileOperationUI::Action::rename},
        {"Replace Storage File…", StorageFileOperationUI::Action::replace},
    };
    for (const auto& operation : operations) {
        // The array is gone once the constructor returns, so each handler captures its own copy of
        // the enum value.
        const StorageFileOperationUI::Action action = operation.second;
        connect(storageFileOperations.addAction(commandText(operation.first)), &QAction::triggered, this,
                [this, action] {
                    if (targets_.storageOperations)
                        targets_.storageOperations->begin(action, std::nullopt, std::nullopt, std::nullopt);
                });
    }

    VolumeManager* manager = &targets_.manager;
    connect(manager, &VolumeManager::volumesChanged, this, &AppCommands::updateEnabled);
    connect(manager, &VolumeManager::recentContainersChanged, this, &AppCommands::rebuildOpenRecent);
    // The report and the file operations are optional, so their signals are connected only when
    // they exist. Each signal changes a value that updateEnabled reads.
    if (targets_.diagnostics) {
        connect(targets_.diagnostics, &DiagnosticReportCoordinator::isExportingChanged, this,
                &AppCommands::updateEnabled);
    }
    if (targets_.storageOperations) {
        connect(targets_.storageOperations, &StorageFileOperationUI::isWorkingChanged, this,
                &AppCommands::updateEnabled);
    }
    // The signals above report later changes only, so the starting state has to be set here. Both
    // calls use actions and menus prepared earlier in the constructor.
    rebuildOpenRecent();
    updateEnabled();
}

// A token shares its state with the stop source and stays valid after the source is destroyed, so
// a flow still running can see the request.
AppCommands::~AppCommands() { stop_.request_stop(); }

void AppCommands::populate(QMenuBar& bar) {
    QMenu* application = bar.addMenu(commandText("&Tessarine Mount"));
    application->addAction(about);
    application->addSeparator();
    application->addAction(settings);
    application->addSeparator();
    application->addAction(quit);
    addFileItems(*bar.addMenu(commandText("&File")));
    QMenu* window = bar.addMenu(commandText("&Window"));
    window->addAction(showMainWindow);
    window->addAction(log);
    window->addSeparator();
    QMenu* help = bar.addMenu(commandText("&Help"));
    help->addSeparator();
    help->addAction(exportDiagnosticReport);
}

void AppCommands::populateTrayMenu(QMenu& menu) {
    menu.addAction(settings);
    menu.addSeparator();
    addFileItems(menu);
    menu.addSeparator();
    menu.addAction(log);
    // With a tray there is no menu bar: its Help menu's report is here.
    menu.addAction(exportDiagnosticReport);
    menu.addAction(about);
    menu.addSeparator();
    menu.addAction(quit);
}

void AppCommands::addFileItems(QMenu& menu) {
    menu.addActions({newStorage, openStorage, changePassword, addPassword, createHiddenVolume, backUpKeyBlock,
                     restoreKeyBlock, mountedStorages});
    // QMenu does not take ownership of a submenu added this way. Both submenus remain members of
    // this object, which therefore has to outlive the menus that show them.
    menu.addMenu(&openRecent);
    menu.addAction(storageLibrary);
    menu.addSeparator();
    menu.addMenu(&storageFileOperations);
    menu.addSeparator();
    menu.addAction(ejectAll);
}

// A shortcut with Qt's default context works only if its action belongs to a widget of the active
// window. The list matches the actions given keys in the constructor, so a command that gains a
// key must be added here too.
void AppCommands::addShortcuts(QWidget& window) {
    for (QAction* action : {settings, newStorage, openStorage, ejectAll, showMainWindow, log, quit})
        window.addAction(action);
}

// Clearing the menu deletes the items it owns, and their connections go with them, so repeated
// rebuilds do not pile up handlers.
void AppCommands::rebuildOpenRecent() {
    openRecent.clear();
    const std::vector<StorageURL>& recents = targets_.manager.recentContainers();
    for (const StorageURL& url : recents) {
        // The item shows just the last path component, while its handler keeps a copy of the whole
        // URL. Two storages with equal file names in different folders therefore still open their
        // own prompt, and a later change to the manager's list does not affect the handler.
        QAction* item = openRecent.addAction(QString::fromStdString(url.lastPathComponent()));
        item->setEnabled(targets_.windows != nullptr);
        connect(item, &QAction::triggered, this, [this, url] {
            if (targets_.windows) targets_.windows->presentMountPrompt({url});
        });
    }
    // Without recent storages the menu stays empty, with neither a divider nor "Clear Menu".
    if (recents.empty()) return;
    openRecent.addSeparator();
    connect(openRecent.addAction(commandText("Clear Menu")), &QAction::triggered, this, [this] {
        VolumeManager& manager = targets_.manager;
        // The stored list is cleared before the manager reloads, so that the reload comes after
        // the change. Without records only the reload runs.
        if (manager.system().records) manager.system().records->clearRecents();
        manager.reloadRecentContainers();
    });
}

// Computes each state afresh from the targets instead of tracking changes, so any signal may call
// it, in any order and any number of times.
void AppCommands::updateEnabled() {
    const bool windows = targets_.windows != nullptr;
    // Commands in the first list need both the coordinator and a build that allows container
    // mutations. With a coordinator but no mutations, New Storage and Restore Key Block are
    // disabled, while Open Storage and Back Up Key Block stay enabled.
    const bool mutations = windows && StorageBuildPolicy::allowsContainerMutations();
    for (QAction* action : {newStorage, changePassword, addPassword, createHiddenVolume, restoreKeyBlock}) {
        action->setEnabled(mutations);
    }
    for (QAction* action : {settings, log, openStorage, backUpKeyBlock, storageLibrary}) action->setEnabled(windows);
    for (QAction* action : {mountedStorages, showMainWindow}) action->setEnabled(targets_.menuBar != nullptr);
    // Disabling the menu's own action greys out the whole submenu, so its four items need no state
    // of their own.
    storageFileOperations.menuAction()->setEnabled(targets_.storageOperations &&
                                                   !targets_.storageOperations->isWorking());
    ejectAll->setEnabled(!targets_.manager.volumes().empty());
    exportDiagnosticReport->setEnabled(targets_.diagnostics && !targets_.diagnostics->isExporting());
    quit->setEnabled(static_cast<bool>(targets_.quit));
}

// The task captures the manager pointer and the services, not this object. The token among the
// services is how the destructor reaches a flow that is still running.
void AppCommands::startEjectAll() {
    EjectFlowServices services{targets_.alerts, targets_.processes, stop_.get_token()};
    VolumeManager* manager = &targets_.manager;
    startOwnedTask(this, [manager, services](TaskOwner<AppCommands>) -> QCoro::Task<> {
        QCoro::Task<> ejecting = ejectAllMounted(*manager, services);
        co_await std::move(ejecting);
    });
}

}  // namespace tessarine
