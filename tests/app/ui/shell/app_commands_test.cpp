/*
 * Triggers the application's commands and reads the result from recording doubles, while the
 * volume list comes from a manager over a fake system. Control runs both ways: a triggered action
 * reaches a window, menu bar, diagnostics or storage target, and a change in the volumes, the
 * export or the storage operation comes back as an enabled or disabled action. The menu tests
 * compare whole lists of texts, so a moved, missing or extra item fails them. Where a target may
 * be reached later than the trigger, the test runs the event loop before it looks.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>

#include <string>
#include <vector>

#include "app/ui/shell/app_commands.h"
#include "app/ui/shell/storage_file_operation_ui.h"
#include "app/volumes/mount_error.h"
#include "tests/app/ui/shell/recording_window_coordinator.h"
#include "tests/app/ui/shell/scripted_mounted_storage_processes.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/scripted_alert_presenter.h"
#include "tests/support/window_screenshot.h"

namespace tessarine {
namespace {

using testing::mountedVolume;

using RecordingWindows = testing::RecordingWindowCoordinator;

// Counts show() alone, because that is the call in which both the mounted storages command and the
// main window command end.
struct RecordingMenuBar final : MenuBarController {
    void start() override {}
    void show() override { ++shown; }
    void close() override {}
    std::string stateDescription() const override { return {}; }
    int shown = 0;
};

// exportReport() counts the call but does not turn exporting on. A test sets that state itself,
// which keeps the trigger and the disabling apart.
struct FakeDiagnostics final : DiagnosticReportCoordinator {
    bool isExporting() const override { return exporting; }
    void exportReport() override { ++exports; }
    void setExporting(bool value) {
        exporting = value;
        // The field changes before the signal goes out, because a slot that calls isExporting()
        // during the signal has to read the new value.
        Q_EMIT isExportingChanged();
    }
    bool exporting = false;
    int exports = 0;
};

// begin() notes the action but does not switch to working, so several menu items can be triggered
// in a row. The working state changes through work().
struct FakeStorageOperations final : StorageFileOperationUI {
    bool begin(Action action, std::optional<std::string> sourcePath, std::optional<StorageGuardDeniedSource> denied,
               std::optional<StorageGuardDeniedSource> replacement) override {
        EXPECT_FALSE(sourcePath || denied || replacement) << "the menu preselects nothing";
        begun.push_back(action);
        // The action is recorded before this answer, so a start refused during running work would
        // still appear in begun.
        return !isWorking();
    }
    // Passes through the base's setWorking() so that the commands learn of the change from the
    // base, with no extra notice from the double.
    void work(bool working) { setWorking(working); }
    std::vector<Action> begun;
};

// The command set over a manager of the fake system, every target recorded.
struct CommandsFixture {
    // Without targets the four pointers and the quit function are null, but the about callback is
    // passed in both cases. That is why About stays enabled in the bare fixture while Quit does
    // not.
    explicit CommandsFixture(bool withTargets = true) {
        commands = std::make_unique<AppCommands>(AppCommands::Targets{
            *volumes.manager, presenter, std::make_shared<testing::ScriptedMountedStorageProcesses>(),
            withTargets ? &windows : nullptr, withTargets ? &menuBar : nullptr, withTargets ? &diagnostics : nullptr,
            withTargets ? &operations : nullptr, [this] { ++abouts; },
            withTargets ? std::function<void()>([this] { ++quits; }) : nullptr});
    }
    VolumeManager& manager() { return *volumes.manager; }

    testing::FakeManager volumes;
    testing::ScriptedAlertPresenter presenter;
    RecordingWindows windows;
    RecordingMenuBar menuBar;
    FakeDiagnostics diagnostics;
    FakeStorageOperations operations;
    int abouts = 0;
    int quits = 0;
    // Declared last, so it is destroyed first: the commands hold pointers and references to the
    // members above and must not outlive them.
    std::unique_ptr<AppCommands> commands;
};

// Separators become "---", so a comparison covers their place and number along with the item
// texts.
std::vector<std::string> menuTexts(const QMenu& menu) {
    std::vector<std::string> texts;
    for (const QAction* action : menu.actions()) {
        texts.push_back(action->isSeparator() ? "---" : action->text().toStdString());
    }
    return texts;
}

TEST(AppCommands, FileMenuInOrderWithTheEditionsItemsDisabledNeverHidden) {
    CommandsFixture fixture;
    QMenu file;
    fixture.commands->addFileItems(file);
    EXPECT_EQ(menuTexts(file),
              (std::vector<std::string>{"New Storage…", "Open Storage…", "Change Password…", "Add Password…",
                                        "Create Hidden Volume…", "Back Up Key Block…", "Restore Key Block…",
                                        "Mounted storages", "Open Recent", "Storage Library…", "---",
                                        "Storage File Operations", "---", "Eject All"}));
    const AppCommands& c = *fixture.commands;
    // These five are disabled although the fixture supplies its targets, so a missing target
    // cannot be the cause.
    for (QAction* action : {c.newStorage, c.changePassword, c.addPassword, c.createHiddenVolume, c.restoreKeyBlock}) {
        EXPECT_FALSE(action->isEnabled()) << action->text().toStdString() << " in the local reader";
    }
    for (QAction* action : {c.openStorage, c.backUpKeyBlock, c.mountedStorages, c.storageLibrary, c.settings, c.about,
                            c.showMainWindow, c.log, c.exportDiagnosticReport}) {
        EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
    }

    // Targets this build does not have yet: their items stay, disabled.
    CommandsFixture bare(false);
    QMenu bareFile;
    bare.commands->addFileItems(bareFile);
    // Equal lists show that an absent target changes the enabled state and neither removes nor
    // moves an item.
    EXPECT_EQ(menuTexts(bareFile), menuTexts(file));
    // The submenu is represented by its menuAction(), whose enabled state decides whether the
    // submenu can be opened from its parent.
    for (QAction* action : {bare.commands->openStorage, bare.commands->backUpKeyBlock, bare.commands->mountedStorages,
                            bare.commands->settings, bare.commands->log, bare.commands->exportDiagnosticReport,
                            bare.commands->quit, bare.commands->storageFileOperations.menuAction()}) {
        EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
    }
    EXPECT_TRUE(bare.commands->about->isEnabled());
}

TEST(AppCommands, ShortcutsAndTargets) {
    CommandsFixture fixture;
    AppCommands& c = *fixture.commands;
    const struct {
        QAction* action;
        QKeySequence shortcut;
    } shortcuts[] = {
        {c.settings, QKeySequence(Qt::CTRL | Qt::Key_Comma)},
        {c.newStorage, QKeySequence(Qt::CTRL | Qt::Key_N)},
        {c.openStorage, QKeySequence(Qt::CTRL | Qt::Key_O)},
        {c.ejectAll, QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_E)},
        {c.showMainWindow, QKeySequence(Qt::CTRL | Qt::Key_0)},
        {c.log, QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_L)},
        {c.quit, QKeySequence(Qt::CTRL | Qt::Key_Q)},
    };
    for (const auto& row : shortcuts) {
        EXPECT_EQ(row.action->shortcut(), row.shortcut) << row.action->text().toStdString();
    }
    for (QAction* action : {c.backUpKeyBlock, c.storageLibrary, c.openStorage}) action->trigger();
    // Runs work that the triggers may have queued, so the calls are complete when compared. The
    // expected list follows the trigger order, with openStorage last.
    QCoreApplication::processEvents();
    EXPECT_EQ(fixture.windows.calls, (std::vector<std::string>{"chooseKeyBlockBackupContainer", "showStorageLibrary",
                                                               "chooseStorageToMount"}));
    c.mountedStorages->trigger();
    c.showMainWindow->trigger();
    // One show comes from mountedStorages and one from showMainWindow, which makes two.
    EXPECT_EQ(fixture.menuBar.shown, 2);
    c.about->trigger();
    EXPECT_EQ(fixture.abouts, 1);
    c.quit->trigger();
    EXPECT_EQ(fixture.quits, 1);

    const QList<QAction*> operations = c.storageFileOperations.actions();
    ASSERT_EQ(operations.size(), 4);
    EXPECT_EQ(menuTexts(c.storageFileOperations),
              (std::vector<std::string>{"Move Storage to Trash…", "Delete Storage Permanently…",
                                        "Move or Rename Storage…", "Replace Storage File…"}));
    // The items must start their own actions in menu order, so two swapped connections would show
    // up as a swapped pair in begun.
    for (QAction* action : operations) action->trigger();
    using Action = StorageFileOperationUI::Action;
    EXPECT_EQ(fixture.operations.begun,
              (std::vector<Action>{Action::trash, Action::deletion, Action::rename, Action::replace}));
    // The menu is not opened between the change and the check, so the action has to follow the
    // state as it changes.
    fixture.operations.work(true);
    EXPECT_FALSE(c.storageFileOperations.menuAction()->isEnabled()) << "one flow at a time";
    fixture.operations.work(false);
    EXPECT_TRUE(c.storageFileOperations.menuAction()->isEnabled());
}

TEST(AppCommands, EjectAllFollowsTheVolumeListAndRunsTheEjectFlow) {
    CommandsFixture fixture;
    VolumeManager& manager = fixture.manager();
    // An empty volume list leaves nothing to eject, so the command starts disabled and must wake
    // up on the append below.
    EXPECT_FALSE(fixture.commands->ejectAll->isEnabled());
    manager.appendVolume(mountedVolume("A", "/s/a.tvc", "/media/ada/A"));
    EXPECT_TRUE(fixture.commands->ejectAll->isEnabled());
    fixture.commands->ejectAll->trigger();
    // The eject may still be running when trigger() returns, so the test pumps events until the
    // list is empty and then checks the action.
    EXPECT_TRUE(testing::pumpUntil([&manager] { return manager.volumes().empty(); }));
    EXPECT_FALSE(fixture.commands->ejectAll->isEnabled());
    // An eject without failures ends silently, with neither a question nor a confirmation.
    EXPECT_TRUE(fixture.presenter.shown.empty());
}

TEST(AppCommands, OpenRecentListsTheRecentStoragesAndClears) {
    CommandsFixture fixture;
    QMenu& recent = fixture.commands->openRecent;
    EXPECT_TRUE(recent.actions().isEmpty()) << "an empty list has no items at all";

    auto& records = fixture.volumes.fake;
    // The values are scripted before the reload that reads them. The labels show the file name
    // alone: /home/ada/Ledger.tvc appears as "Ledger.tvc".
    records.recentContainers.pushValue(std::vector<StorageURL>{StorageURL::fileURL("/home/ada/Ledger.tvc"),
                                                               StorageURL::fileURL("/home/ada/Photos 2024.tva")});
    fixture.manager().reloadRecentContainers();
    EXPECT_EQ(menuTexts(recent), (std::vector<std::string>{"Ledger.tvc", "Photos 2024.tva", "---", "Clear Menu"}));
    // Index 1 is the second storage. Its label has lost the folder, yet the mount prompt must
    // receive the full path.
    recent.actions().at(1)->trigger();
    EXPECT_EQ(fixture.windows.calls, std::vector<std::string>{"presentMountPrompt /home/ada/Photos 2024.tva"});

    // The empty list is scripted before "Clear Menu" is triggered, so a reading that follows the
    // clear finds no storages.
    records.recentContainers.pushValue(std::vector<StorageURL>{});
    // The last action is "Clear Menu". After it the separator and the item itself have to go as
    // well, back to the empty menu of the start.
    recent.actions().back()->trigger();
    EXPECT_EQ(records.count("clearRecents"), 1u);
    EXPECT_TRUE(recent.actions().isEmpty());
}

TEST(AppCommands, SettingsAndLogWindowsAreMadeOnceAndBroughtForward) {
    CommandsFixture fixture;
    fixture.commands->settings->trigger();
    fixture.commands->settings->trigger();
    // Two triggers make one window but present it twice, so the repeat goes to the window that
    // already exists.
    ASSERT_EQ(fixture.windows.made.size(), 1u);
    EXPECT_EQ(fixture.windows.made[0].title.toStdString(), "Settings");
    EXPECT_EQ(fixture.windows.made[0].identifier.toStdString(), "SettingsWindow");
    EXPECT_EQ(fixture.windows.made[0].content, CoordinatedWindowRequest::Content::settings);
    // The expected vector is the same pointer two times, which would fail if the second trigger
    // had presented another widget.
    EXPECT_EQ(fixture.windows.presented, (std::vector<QWidget*>(2, fixture.windows.windows[0].get())));

    fixture.commands->log->trigger();
    ASSERT_EQ(fixture.windows.made.size(), 2u);
    EXPECT_EQ(fixture.windows.made[1].title.toStdString(), "Tessarine Mount Log");
    EXPECT_EQ(fixture.windows.made[1].identifier.toStdString(), "LogWindow");
    EXPECT_EQ(fixture.windows.presented.back(), fixture.windows.windows[1].get());
    // A closed and deleted window is made again.
    fixture.windows.windows[0].reset();
    fixture.commands->settings->trigger();
    // Settings, Log and Settings again make three. A command that still relied on the deleted
    // window would present a dead pointer and leave the count at two.
    EXPECT_EQ(fixture.windows.made.size(), 3u);
}

TEST(AppCommands, OpenStorageAtTheMountLimitShowsTheErrorAndNoPanel) {
    CommandsFixture fixture;
    // Fills the manager exactly to its limit. Names, files and mount points differ (V0, V1 and so
    // on), so no volume can pass for a duplicate of another.
    for (int n = 0; n < VolumeManager::kMountLimit; ++n) {
        const std::string name = "V" + std::to_string(n);
        fixture.manager().appendVolume(mountedVolume(name, "/s/" + name + ".tvc", "/media/ada/" + name));
    }
    fixture.commands->openStorage->trigger();
    // Gives a delayed open panel the chance to appear, without which the empty call list would
    // prove little.
    QCoreApplication::processEvents();
    EXPECT_TRUE(fixture.windows.calls.empty()) << "no open panel";
    // The 4 is written out while the loop follows kMountLimit, so this expectation pins the number
    // that the user is told.
    EXPECT_EQ(fixture.windows.alerts, std::vector<MountError>{MountError::mountLimitReached(4)});
}

TEST(AppCommands, ExportDiagnosticReportIsDisabledWhileAnExportRuns) {
    CommandsFixture fixture;
    QAction* item = fixture.commands->exportDiagnosticReport;
    EXPECT_TRUE(item->isEnabled());
    fixture.diagnostics.setExporting(true);
    EXPECT_FALSE(item->isEnabled());
    fixture.diagnostics.setExporting(false);
    // A disabled action ignores trigger(), so the count of 1 also shows that the end of the export
    // enabled the item again.
    item->trigger();
    EXPECT_EQ(fixture.diagnostics.exports, 1);
}

TEST(AppCommands, MenuBarOfTheApplicationsWindows) {
    CommandsFixture fixture;
    fixture.manager().appendVolume(mountedVolume("Work", "/s/work.tvc", "/media/ada/Work"));
    QMainWindow window;
    fixture.commands->populate(*window.menuBar());
    std::vector<std::string> titles;
    for (const QAction* menu : window.menuBar()->actions()) titles.push_back(menu->text().toStdString());
    // Alt and the underlined letter open each menu.
    EXPECT_EQ(titles, (std::vector<std::string>{"&Tessarine Mount", "&File", "&Window", "&Help"}));
    // Looks a menu up by its position in the titles above: 0 is the application menu, 1 File, 2
    // Window and 3 Help.
    const auto menu = [&window](int index) { return window.menuBar()->actions().at(index)->menu(); };
    EXPECT_EQ(menuTexts(*menu(0)),
              (std::vector<std::string>{"About Tessarine Mount", "---", "Settings…", "---", "Quit Tessarine Mount"}));
    // The raw action lists are compared, so the separator that ends Window and the one that begins
    // Help count even where a style does not draw them.
    EXPECT_EQ(menuTexts(*menu(2)), (std::vector<std::string>{"Tessarine Mount", "Log", "---"}));
    EXPECT_EQ(menuTexts(*menu(3)), (std::vector<std::string>{"---", "Export Diagnostic Report…"}));

    window.resize(480, 120);
    window.show();
    QMenu* file = menu(1);
    // popup() returns while the menu is open, whereas exec() would block until it closed and leave
    // nothing to photograph.
    file->popup(window.mapToGlobal(QPoint(0, window.menuBar()->height())));
    EXPECT_TRUE(testing::hasMoreThanOneColour(testing::saveWindowScreenshot(*file, "menu-file")));
    file->hide();
}

// With a tray there is no menu bar, so the tray menu carries the Help menu's
// report as well.
TEST(AppCommands, TheTrayMenuOffersTheReportAndEndsWithQuit) {
    CommandsFixture fixture;
    QMenu tray;
    fixture.commands->populateTrayMenu(tray);
    std::vector<std::string> texts = menuTexts(tray);
    // The range below starts at end() - 5, which would lie before begin() in a shorter list, so
    // the test has to stop here.
    ASSERT_GE(texts.size(), 5u);
    EXPECT_EQ(texts.front(), "Settings…");
    // The first item and the last five are fixed. What lies between them is left open.
    EXPECT_EQ(std::vector<std::string>(texts.end() - 5, texts.end()),
              (std::vector<std::string>{"Log", "Export Diagnostic Report…", "About Tessarine Mount", "---",
                                        "Quit Tessarine Mount"}));
    // Counted from the end, size - 1 is Quit, - 2 the separator, - 3 About and - 4 the diagnostic
    // report.
    tray.actions().at(tray.actions().size() - 4)->trigger();
    EXPECT_EQ(fixture.diagnostics.exports, 1);
    tray.actions().back()->trigger();
    EXPECT_EQ(fixture.quits, 1);
}

}  // namespace
}  // namespace tessarine
