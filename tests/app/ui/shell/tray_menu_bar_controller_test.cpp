/*
 * Drives the tray controller through its public calls and through mouse and key events sent
 * straight to its widgets, then checks visibility, recorded callbacks and the popover's log trace.
 * TrayFixture builds the controller over a fake volume manager, scripted alerts and an in-memory
 * keychain. Its `trayHost` function decides which surface show() brings up: the popover of a tray
 * item, or the main window when there is no tray. takeTrace() hands out the log lines added since
 * its previous call, so tests call it between steps to look at one step at a time. Events are
 * delivered synchronously, while account loads, ejects and window activation are waited for with
 * pumpUntil().
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QToolButton>

#include <regex>
#include <string>
#include <vector>

#include "app/ui/shell/app_commands.h"
#include "app/ui/shell/main_window.h"
#include "app/ui/shell/popover_action_row.h"
#include "app/ui/shell/popover_cloud_accounts.h"
#include "app/ui/shell/status_item_icon.h"
#include "app/ui/shell/tray_menu_bar_controller.h"
#include "base/errors/platform_error.h"
#include "platform/log/unified_log.h"
#include "tests/app/ui/shell/recording_window_coordinator.h"
#include "tests/app/ui/shell/scripted_mounted_storage_processes.h"
#include "tests/app/ui/shell/stored_cloud_accounts.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/scripted_alert_presenter.h"
#include "tests/support/unified_log_capture.h"
#include "tests/support/window_screenshot.h"

namespace tessarine {
namespace {

using testing::mountedVolume;

// A controller over a fake manager whose ejects are counted and finish at
// once; `trayHost` says whether a tray shows the item (none: Qt is asked).
struct TrayFixture {
    // `flowEject`: the interface's eject flow instead of the counting one.
    explicit TrayFixture(std::function<bool()> trayHost, bool flowEject = false) {
        // Removes the volume before the task returns, so a click on an eject button has taken
        // effect on the manager without a real unmount.
        std::function<QCoro::Task<>(MountedVolume)> eject = [this](MountedVolume volume) -> QCoro::Task<> {
            ++ejects;
            manager().removeVolume(volume);
            co_return;
        };
        // An empty function makes the controller fall back to the interface's own eject flow,
        // which goes through the fake volume service and the scripted alerts.
        if (flowEject) eject = nullptr;
        controller = std::make_unique<TrayMenuBarController>(TrayMenuBarController::Targets{
            manager(), presenter, std::make_shared<testing::ScriptedMountedStorageProcesses>(), &windows,
            [this] { quitsWhileShown.push_back(controller->popover()->isVisible()); }, eject, [](const std::string&) {},
            std::move(trayHost)});
    }
    // The account loads of the last show end before the keychain scope does.
    ~TrayFixture() { testing::StoredCloudAccounts::settled(controller->cloudModel()); }
    VolumeManager& manager() { return *volumes.manager; }
    // The trace so far without the state descriptions, and forgotten.
    std::vector<std::string> takeTrace() {
        // Builds the list from the start of the capture on each call and then drops the first
        // `seen` entries. If a first call returns 8 lines and 3 more are logged, the next call
        // collects 11, erases 8 and returns 3.
        std::vector<std::string> lines;
        for (const UnifiedLogLine& line : capture.lines()) {
            EXPECT_EQ(line.subsystem, "com.ombrix.tessarinemount");
            if (line.category != "popover") continue;
            // The state suffix depends on whether the test's windows are active, so it is cut off
            // before lines are compared. A line without it is kept whole, as substr() then runs to
            // the end.
            const std::size_t state = line.message.find("; active=");
            lines.push_back(line.message.substr(0, state));
        }
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(seen));
        // Counts popover lines alone, matching the filter above; counting other categories would
        // make the next call erase too much.
        seen += lines.size();
        return lines;
    }

    // Declared first, so it is already capturing when the controller is built and still there
    // while the controller is destroyed.
    UnifiedLogCapture capture;
    std::size_t seen = 0;
    // Has to outlive the controller, whose cloud model reads these items on other threads. The
    // controller is declared last and so destroyed before it.
    testing::StoredCloudAccounts accounts;
    testing::FakeManager volumes;
    testing::ScriptedAlertPresenter presenter;
    testing::RecordingWindowCoordinator windows;
    // Whether the popover was up at each quit.
    std::vector<bool> quitsWhileShown;
    int ejects = 0;
    std::unique_ptr<TrayMenuBarController> controller;
};

using TraceLines = std::vector<std::string>;

// Sends the press to the popover even when the point lies outside it, as Qt does for an open
// popup. The local position is then negative or beyond the widget's size, which is how a press
// outside can be recognised. The event is handled before sendEvent() returns, so the trace can be
// read at once.
void pressAt(QWidget& popover, QPoint global, Qt::MouseButton button) {
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(popover.mapFromGlobal(global)), QPointF(global), button, button,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(&popover, &press);
}

TEST(TrayMenuBarController, ShowBeforeStartCreatesTheItemAndTracesEveryStep) {
    TrayFixture tray([] { return true; });
    TrayMenuBarController& controller = *tray.controller;
    // Whether the application is active depends on the display the test runs on, so both values
    // are accepted; the other fields are fixed before the first show.
    EXPECT_TRUE(std::regex_match(controller.stateDescription(),
                                 std::regex("active=(true|false) shown=false windowVisible=false windowKey=false")));
    // start() was not called, so show() has to create the status item itself.
    controller.show();
    ASSERT_NE(controller.statusItem(), nullptr);
    EXPECT_EQ(controller.statusItem()->toolTip().toStdString(), "Tessarine Mount");
    EXPECT_FALSE(controller.statusItem()->icon().isNull());
    EXPECT_TRUE(controller.popover()->isVisible());
    EXPECT_TRUE(controller.outsideClickMonitorInstalled());
    // The whole sequence is compared, so an added, missing or reordered step fails here. The
    // monitor is installed after the popover reports itself shown and before show() returns.
    EXPECT_EQ(tray.takeTrace(),
              (TraceLines{"show requested", "creating status item and transient popover",
                          "popover configured; behavior=transient", "calling popover.show", "delegate popoverWillShow",
                          "delegate popoverDidShow", "outside-click monitor installed", "popover.show returned"}));
    EXPECT_TRUE(
        std::regex_match(controller.stateDescription(),
                         std::regex("active=(true|false) shown=true windowVisible=true windowKey=(true|false)")));

    // Shown already: nothing moves.
    const QPoint placed = controller.popover()->pos();
    controller.show();
    EXPECT_EQ(tray.takeTrace(), (TraceLines{"show requested", "start skipped; status item already exists",
                                            "presentation skipped because popover is already shown"}));
    EXPECT_EQ(controller.popover()->pos(), placed);

    controller.close();
    EXPECT_FALSE(controller.popover()->isVisible());
    EXPECT_FALSE(controller.outsideClickMonitorInstalled());
    // The two callbacks name different events because closing a widget sends a Close event first
    // and the Hide event follows from it.
    EXPECT_EQ(tray.takeTrace(),
              (TraceLines{"explicit close requested", "delegate popoverWillClose; userInfo={event=Close}",
                          "delegate popoverDidClose; userInfo={event=Hide}", "outside-click monitor removed",
                          "explicit close returned"}));
    // The levels: the repeated start is a debug line.
    bool debugStart = false;
    // Reads the capture directly because takeTrace() drops the level. The capture still holds the
    // lines that takeTrace() has handed out.
    for (const UnifiedLogLine& line : tray.capture.lines()) {
        if (line.message.starts_with("start skipped")) debugStart = line.level == LogLevel::debug;
        if (line.message.starts_with("calling popover.show")) {
            EXPECT_EQ(line.level, LogLevel::info);
        }
    }
    EXPECT_TRUE(debugStart);

    controller.togglePopover();
    EXPECT_TRUE(controller.popover()->isVisible());
    controller.togglePopover();
    EXPECT_FALSE(controller.popover()->isVisible());
    // Covers both toggles: the first opens the popover and the second closes it, so the trace
    // starts with a toggle and ends with the finished close.
    const TraceLines toggles = tray.takeTrace();
    ASSERT_FALSE(toggles.empty());
    EXPECT_EQ(toggles.front(), "status-item toggle");
    EXPECT_EQ(std::count(toggles.begin(), toggles.end(), "status-item toggle"), 2);
    EXPECT_EQ(toggles.back(), "explicit close returned");
}

TEST(TrayMenuBarController, OutsideClicksCloseAndNoMonitorOutlivesAClose) {
    TrayFixture tray([] { return true; });
    TrayMenuBarController& controller = *tray.controller;
    controller.show();
    QWidget& popover = *controller.popover();
    tray.takeTrace();

    // A press inside belongs to the content.
    pressAt(popover, popover.mapToGlobal(QPoint(5, 5)), Qt::LeftButton);
    EXPECT_TRUE(popover.isVisible());
    EXPECT_TRUE(tray.takeTrace().empty());

    // A point 40 pixels beyond the bottom right corner, pressed with the right button, so closing
    // is not tied to the left one.
    pressAt(popover, popover.mapToGlobal(QPoint(popover.width() + 40, popover.height() + 40)), Qt::RightButton);
    EXPECT_FALSE(popover.isVisible());
    EXPECT_FALSE(controller.outsideClickMonitorInstalled());
    const TraceLines closing = tray.takeTrace();
    ASSERT_FALSE(closing.empty());
    EXPECT_EQ(closing.front(), "outside-click monitor closing popover; type=2");
    EXPECT_EQ(closing.back(), "explicit close returned");

    // Closed by the window system (a plain hide): both close callbacks run
    // and the monitor goes.
    controller.show();
    EXPECT_TRUE(controller.outsideClickMonitorInstalled());
    tray.takeTrace();
    // Skips the controller's close(), so the clean-up must hang on the Hide event. Both callbacks
    // report Hide here, as no Close event was sent.
    popover.hide();
    EXPECT_FALSE(controller.outsideClickMonitorInstalled());
    EXPECT_EQ(tray.takeTrace(),
              (TraceLines{"delegate popoverWillClose; userInfo={event=Hide}",
                          "delegate popoverDidClose; userInfo={event=Hide}", "outside-click monitor removed"}));
    // Nothing watches the closed popover's presses.
    pressAt(popover, QPoint(-500, -500), Qt::LeftButton);
    // The popover object still exists and receives the press, but with the monitor gone it logs
    // nothing.
    EXPECT_TRUE(tray.takeTrace().empty());
}

TEST(TrayMenuBarController, ACommandRowClosesThePopoverFirst) {
    TrayFixture tray([] { return true; });
    TrayMenuBarController& controller = *tray.controller;
    controller.show();
    controller.popoverView()->commandRow(PopoverCommand::quit)->mainButton()->click();
    // The callback noted the popover's visibility at the moment of quitting; false means that it
    // was hidden before the command ran and not after.
    EXPECT_EQ(tray.quitsWhileShown, std::vector<bool>{false});
    const TraceLines trace = tray.takeTrace();
    EXPECT_NE(std::find(trace.begin(), trace.end(), "explicit close requested"), trace.end());

    // The quit row closed the popover and the scripted quit did not end the application, so it is
    // shown again for the second command.
    controller.show();
    controller.popoverView()->commandRow(PopoverCommand::settings)->mainButton()->click();
    EXPECT_FALSE(controller.popover()->isVisible());
    EXPECT_EQ(tray.windows.presented.size(), 1u);
}

TEST(TrayMenuBarController, WithoutATrayHostAWindowShowsTheStoragesAndEjects) {
    // The test display has no tray: Qt says so.
    TrayFixture tray(nullptr);
    // The test depends on a display without a tray. It stops here if there is one, since the
    // popover would then appear in place of the window.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "this display has a tray host";
    tray.manager().appendVolume(mountedVolume("Ledger", "/home/ada/Ledger.tvc", "/media/ada/Ledger"));
    tray.manager().appendVolume(mountedVolume("Photos", "/home/ada/Photos.tvc", "/media/ada/Photos"));
    TrayMenuBarController& controller = *tray.controller;
    controller.show();
    const TraceLines trace = tray.takeTrace();
    ASSERT_GE(trace.size(), 4u);
    // The attempt to show the popover is still logged and ends with this error; the window is what
    // the person gets instead.
    EXPECT_EQ(trace.back(), "show aborted because status button is missing");
    for (const UnifiedLogLine& line : tray.capture.lines()) {
        if (line.message.starts_with("show aborted")) {
            EXPECT_EQ(line.level, LogLevel::error);
        }
    }
    EXPECT_FALSE(controller.popover()->isVisible());
    QWidget* window = controller.fallbackWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle().toStdString(), "Tessarine Mount");
    // The window holds the same kind of view as the popover, so its rows are found by type and
    // used in the same way.
    auto* content = window->findChild<MenuBarPopoverView*>();
    ASSERT_NE(content, nullptr);
    ASSERT_EQ(content->storageRows().size(), 2u);
    const QImage shot = testing::saveWindowScreenshot(*window, "menu_bar_window_without_tray");
    EXPECT_TRUE(testing::hasMoreThanOneColour(shot));

    content->storageRows()[0]->ejectButton()->click();
    EXPECT_EQ(tray.ejects, 1);
    // Waits until the presenter no longer counts the volume as ejecting, and then asks for the
    // rows again rather than keeping the earlier ones, since the list has changed.
    ASSERT_TRUE(testing::pumpUntil([content] { return content->presenter().ejectingVolumes().empty(); }));
    ASSERT_EQ(content->storageRows().size(), 1u);
    EXPECT_EQ(content->storageRows()[0]->row().title.toStdString(), "Photos");

    // Closing it is quitting: the quit flow ends the application or, when
    // cancelled, leaves the window up; the next show brings the same window.
    window->close();
    // The quit callback only records the call, which amounts to a cancelled quit, so the window
    // must still be there.
    EXPECT_EQ(tray.quitsWhileShown.size(), 1u);
    EXPECT_TRUE(window->isVisible());
    controller.show();
    // The same pointer shows that no second window was made.
    EXPECT_EQ(controller.fallbackWindow(), window);
    EXPECT_TRUE(window->isVisible());
}

// The widget with the keyboard focus once `window` is active.
QWidget* focusedIn(QWidget& window) {
    // The result of the wait is not checked, so after a timeout this returns whatever has the
    // focus, possibly null. Callers check for null before using it.
    testing::pumpUntil([&window] { return window.isActiveWindow() && QApplication::focusWidget(); });
    return QApplication::focusWidget();
}

// Sends both halves of a keystroke because Qt's buttons act on Space when it is released. The
// target must survive the press, since the release goes to the same widget. A key the widget
// ignores is passed on to its parents.
void pressKey(QWidget& target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QCoreApplication::sendEvent(&target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers);
    QCoreApplication::sendEvent(&target, &release);
}

TEST(TrayMenuBarController, WithoutATrayTheMainWindowCarriesEveryCommandAndTakesTheKeyboard) {
    // Captured by reference and false from the start, so the controller finds no tray host when
    // start() asks.
    bool host = false;
    TrayFixture tray([&host] { return host; });
    AppCommands commands({tray.manager(), tray.presenter, std::make_shared<testing::ScriptedMountedStorageProcesses>(),
                          &tray.windows, tray.controller.get(), nullptr, nullptr, [] {},
                          [&tray] { tray.quitsWhileShown.push_back(false); }});
    TrayMenuBarController& controller = *tray.controller;
    // Done before start(), which puts the window up straight away when there is no host; the menus
    // below come from these commands.
    controller.setCommands(commands);
    // Started without a host, the window is up before anything asks for it.
    controller.start();
    MainWindow* window = controller.fallbackWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());

    // Collects the menu titles and the entries one level down. A submenu appears there as its
    // menuAction(), which is why the recent storages and the file operations are looked up that
    // way below.
    std::vector<std::string> menus;
    std::vector<QAction*> items;
    for (QAction* menu : window->menuBar()->actions()) {
        menus.push_back(menu->text().toStdString());
        for (QAction* item : menu->menu()->actions()) items.push_back(item);
    }
    // The ampersands mark the keyboard mnemonics and are part of the text.
    EXPECT_EQ(menus, (std::vector<std::string>{"&Tessarine Mount", "&File", "&Window", "&Help"}));
    for (QAction* command :
         {commands.about, commands.settings, commands.quit, commands.openStorage, commands.backUpKeyBlock,
          commands.openRecent.menuAction(), commands.storageLibrary, commands.storageFileOperations.menuAction(),
          commands.ejectAll, commands.log, commands.exportDiagnosticReport}) {
        // Compares pointers, so the menus must hold the shared command objects themselves and not
        // copies with the same text.
        EXPECT_NE(std::find(items.begin(), items.end(), command), items.end()) << command->text().toStdString();
    }

    // The keyboard is on the first row, and the printed keys work.
    QWidget* focused = focusedIn(*window);
    ASSERT_NE(focused, nullptr);
    EXPECT_TRUE(window->isAncestorOf(focused));
    EXPECT_EQ(focused->accessibleName().toStdString(), "Open Storage…");
    const QImage shot = testing::saveWindowScreenshot(*window, "main-window-without-tray");
    EXPECT_TRUE(testing::hasMoreThanOneColour(shot));
    // The Open Storage row has no use for Ctrl+Alt+L, yet the log window opens: the shortcut works
    // from wherever the focus is. Return then activates the row itself, which is recorded as
    // "chooseStorageToMount".
    pressKey(*focused, Qt::Key_L, Qt::ControlModifier | Qt::AltModifier);
    pressKey(*focused, Qt::Key_Return);
    QCoreApplication::processEvents();
    ASSERT_EQ(tray.windows.made.size(), 1u);
    EXPECT_EQ(tray.windows.made[0].identifier.toStdString(), "LogWindow");
    EXPECT_EQ(tray.windows.calls, (std::vector<std::string>{"chooseStorageToMount"}));

    // Ctrl+Q and the window's close both run the quit flow.
    pressKey(*window, Qt::Key_Q, Qt::ControlModifier);
    window->close();
    // One entry from Ctrl+Q and one from closing the window. Neither quit is carried out, so the
    // window stays up.
    EXPECT_EQ(tray.quitsWhileShown.size(), 2u);
    EXPECT_TRUE(window->isVisible());
}

TEST(TrayMenuBarController, WhenTheTrayHostGoesAwayTheMainWindowReplacesTheIcon) {
    bool host = true;
    TrayFixture tray([&host] { return host; });
    TrayMenuBarController& controller = *tray.controller;
    controller.show();
    EXPECT_TRUE(controller.popover()->isVisible());
    // While a host shows the icon, the fallback window is not even created.
    EXPECT_EQ(controller.fallbackWindow(), nullptr);
    // Called directly so that the test does not depend on when the controller would look for the
    // host itself. With the host still present it must change nothing.
    controller.checkTrayHost();
    EXPECT_EQ(controller.fallbackWindow(), nullptr) << "the host is still there";

    // The controller's function reads this variable through its reference, so the next check sees
    // the host as gone.
    host = false;
    controller.checkTrayHost();
    EXPECT_FALSE(controller.popover()->isVisible());
    ASSERT_NE(controller.fallbackWindow(), nullptr);
    EXPECT_TRUE(controller.fallbackWindow()->isVisible());
    const TraceLines trace = tray.takeTrace();
    EXPECT_NE(std::find(trace.begin(), trace.end(), "tray host went away; showing the main window"), trace.end());
}

TEST(TrayMenuBarController, ThePopoverTakesTheKeyboardAndEscapeClosesOnlyIt) {
    TrayFixture tray([] { return true; });
    // A second window of the same application, there to show that Escape is not passed on to what
    // lies behind the popover.
    QWidget behind;
    behind.setWindowTitle("behind");
    behind.show();
    TrayMenuBarController& controller = *tray.controller;
    controller.show();
    QWidget* popover = controller.popover();
    ASSERT_TRUE(popover->isVisible());
    QWidget* focused = focusedIn(*popover);
    ASSERT_NE(focused, nullptr);
    EXPECT_TRUE(popover->isAncestorOf(focused));
    pressKey(*focused, Qt::Key_Escape);
    EXPECT_FALSE(popover->isVisible());
    EXPECT_TRUE(behind.isVisible());
}

// Presses Tab until the control named `name` has the keyboard; null when the
// focus went round without finding it.
QWidget* tabTo(QWidget& window, const QString& name) {
    // The starting point doubles as the end mark: when Tab brings the focus back to it, the round
    // is complete and the name was not found.
    QWidget* first = focusedIn(window);
    for (QWidget* at = first; at;) {
        // Compared before Tab is pressed, so a control that has the focus from the start is found
        // without moving.
        if (at->accessibleName() == name) return at;
        pressKey(*at, Qt::Key_Tab);
        // Tab moves the focus, so the next widget is read from the application. It may be null,
        // which ends the loop.
        at = QApplication::focusWidget();
        if (at == first) return nullptr;
    }
    return nullptr;
}

// The popover and the window without a tray, with a stored account and
// without one: each shows the account's state, and the keyboard reaches the
// account's action by its accessible name and runs it with Return or Space.
TEST(TrayMenuBarController, TheCloudAccountsShowTheirStateAndTheKeyboardRunsTheirActions) {
    struct Case {
        const char* label;
        bool stored;
        bool trayHost;
        const char* detail;
        // The wording depends on the surface: a connected account offers "Log Out of Box" in the
        // popover and "Disconnect Box" in the main window. Without an account both offer "Connect
        // Box".
        const char* control;
        CloudAccountAction asked;
        int key;
    };
    const std::vector<Case> cases = {
        {"tray-popover-with-cloud-account", true, true, "ann@example.org · Connected", "Log Out of Box",
         CloudAccountAction::logOut, Qt::Key_Return},
        {"tray-popover-without-cloud-account", false, true, "Not connected", "Connect Box", CloudAccountAction::connect,
         Qt::Key_Return},
        {"main-window-with-cloud-account", true, false, "ann@example.org · Connected", "Disconnect Box",
         CloudAccountAction::disconnect, Qt::Key_Space},
        {"main-window-without-cloud-account", false, false, "Not connected", "Connect Box", CloudAccountAction::connect,
         Qt::Key_Space},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.label);
        // A new fixture for each row brings its own keychain scope, so an account stored for one
        // row is not there in the next.
        TrayFixture tray([host = row.trayHost] { return host; });
        // Stored after the fixture has set up its keychain and before show(), because showing
        // starts the loads that read it.
        if (row.stored)
            testing::StoredCloudAccounts::connect({CloudProviderKind::box, "b-1", "Ann", "ann@example.org"});
        TrayMenuBarController& controller = *tray.controller;
        controller.show();
        QWidget* window = row.trayHost ? controller.popover() : controller.fallbackWindow();
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(window->isVisible());
        // The account states arrive from loads on other threads, so the texts are read once no
        // provider is loading.
        ASSERT_TRUE(testing::StoredCloudAccounts::settled(controller.cloudModel()));
        auto* accounts = window->findChild<PopoverCloudAccounts*>();
        ASSERT_NE(accounts, nullptr);
        EXPECT_EQ(accounts->detailText(CloudProviderKind::box).toStdString(), row.detail);
        // No Dropbox account is stored in any row, so this catches a Box account that is shown for
        // the wrong provider.
        EXPECT_EQ(accounts->detailText(CloudProviderKind::dropbox).toStdString(), "Not connected");
        const QImage shot = testing::saveWindowScreenshot(*window, row.label);
        EXPECT_TRUE(testing::hasMoreThanOneColour(shot));

        QWidget* control = tabTo(*window, QString::fromUtf8(row.control));
        ASSERT_NE(control, nullptr);
        pressKey(*control, row.key);
        QCoreApplication::processEvents();
        // Compares the whole list, so a key that ran the action twice, once on press and once on
        // release, would fail here too.
        EXPECT_EQ(tray.windows.cloudActions,
                  (std::vector<std::pair<CloudAccountAction, CloudProviderKind>>{{row.asked, CloudProviderKind::box}}));
        // The popover makes way for the action's windows; the main window stays.
        EXPECT_EQ(window->isVisible(), !row.trayHost);
    }
}

// The application's palette for a scope.
struct ScopedApplicationPalette {
    // The old palette is saved in the initialiser, before the body replaces it. The destructor
    // puts it back even when an assertion leaves the test early.
    explicit ScopedApplicationPalette(const QPalette& palette) : saved(QApplication::palette()) {
        QApplication::setPalette(palette);
    }
    ~ScopedApplicationPalette() { QApplication::setPalette(saved); }
    QPalette saved;
};

// Whether the item's icon has an opaque pixel of `colour`.
bool iconHasColour(const QSystemTrayIcon& item, QRgb colour) {
    // In this format pixel() gives plain, not premultiplied, colour values. The colours looked for
    // have full alpha, for instance 0xffc81e1e for qRgb(200, 30, 30), so half-transparent edge
    // pixels do not match.
    const QImage image = item.icon().pixmap(QSize(18, 18)).toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) == colour) return true;
        }
    }
    return false;
}

TEST(TrayMenuBarController, TheDrawnIconIsRedrawnWhenThePaletteChanges) {
    // An icon from the theme does not take its colours from the palette, so there would be nothing
    // to check.
    if (QIcon::hasThemeIcon(QString::fromLatin1(kTrayIconThemeName))) GTEST_SKIP() << "the theme's glyph is installed";
    TrayFixture tray([] { return true; });
    tray.controller->start();
    const QSystemTrayIcon& item = *tray.controller->statusItem();
    // Checks the starting colour first, so that the later match is known to come from the change.
    EXPECT_TRUE(iconHasColour(item, QApplication::palette().color(QPalette::WindowText).rgb()));
    QPalette red = QApplication::palette();
    red.setColor(QPalette::WindowText, QColor(200, 30, 30));
    red.setColor(QPalette::Window, QColor(20, 200, 20));
    // Declared after the fixture, so the old palette is back before the controller is destroyed.
    ScopedApplicationPalette changed(red);
    // Gives the palette change a chance to reach the controller. `item` refers to the same tray
    // item throughout, so the new icon must have been set on it.
    QCoreApplication::processEvents();
    EXPECT_TRUE(iconHasColour(item, qRgb(200, 30, 30)));
    EXPECT_TRUE(iconHasColour(item, qRgb(20, 200, 20)));
}

TEST(TrayMenuBarController, AFailedEjectShowsTheFailuresAndKeepsTheRow) {
    TrayFixture tray([] { return true; }, true);
    tray.manager().appendVolume(mountedVolume("A", "/s/a.tvc", "/media/ada/A"));
    // Busy, then the forced unmount and its fallback fail too.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Two errors are queued, one for the first eject and one for the forced attempt that
        // follows the first alert.
        tray.volumes.fake.unmountAndEject.pushError(PlatformError::posix(EBUSY));
    }
    tray.volumes.fake.unmountVolumeAndFolder.pushValue(UnmountFailure{"umount: /media/ada/A: target is busy"});
    // The third button of the first alert leads on to the forced attempt; the first button then
    // dismisses the list of failures.
    tray.presenter.responses = {kAlertThirdButtonResponse, kAlertFirstButtonResponse};
    tray.controller->show();
    MenuBarPopoverView& content = *tray.controller->popoverView();
    content.storageRows()[0]->ejectButton()->click();
    // The row is looked at once the presenter has stopped counting the volume as ejecting, which
    // must also happen when the eject fails.
    ASSERT_TRUE(testing::pumpUntil([&content] { return content.presenter().ejectingVolumes().empty(); }));
    ASSERT_EQ(tray.presenter.shown.size(), 2u);
    EXPECT_EQ(tray.presenter.shown[0].message.toStdString(), "An encrypted volume could not be ejected");
    EXPECT_EQ(tray.presenter.shown[1].message.toStdString(), "Some volumes could not be ejected");
    ASSERT_EQ(content.storageRows().size(), 1u);
    // A row left in its working state would block another try at ejecting the volume.
    EXPECT_FALSE(content.storageRows()[0]->row().isWorking);
    EXPECT_NE(content.storageRows()[0]->ejectButton(), nullptr) << "the row stays and can eject again";
}

}  // namespace
}  // namespace tessarine
