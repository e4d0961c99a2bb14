/*
 * Walks the settings and setup windows with Tab and compares the controls met with a written list
 * and with the window's own focus chain. tabWalk sends real key presses, while enabledControls
 * only reads the chain, so a control that is skipped or keeps Tab for itself shows up as a
 * difference. The window must be active before a walk, since otherwise no widget has the
 * application's focus. The last test saves pictures of the settings at three scroll positions.
 */
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QScrollBar>

#include <gtest/gtest.h>

#include "app/ui/settings/saved_passwords_section.h"
#include "app/ui/settings/settings_view.h"
#include "app/ui/settings/storage_setup_view.h"
#include "tests/app/ui/settings/settings_view_fixture.h"
#include "tests/support/scripted_storage_setup_hooks.h"
#include "tests/support/window_screenshot.h"

namespace tessarine {
namespace {

using settings_testing::changeableStatus;
using settings_testing::SettingsWorld;

// The pointer is used unchecked, so a focus widget must exist. An unnamed control gives an empty
// string, which fails the comparison with the expected names.
std::string nameOfFocused(const QWidget* focused) { return focused->accessibleName().toStdString(); }

// Presses Tab from `first` until the focus comes back to it; the names met.
// `whileFocused` runs at each control.
std::vector<std::string> tabWalk(
    QWidget* first, const std::function<void()>& whileFocused = [] {}) {
    first->setFocus(Qt::TabFocusReason);
    std::vector<std::string> reached;
    // The limit of 60 ends a walk whose focus circles among later controls and never comes back to
    // the first.
    for (int i = 0; i < 60; ++i) {
        QWidget* focused = QApplication::focusWidget();
        // At i = 0 the focus is on the first control itself, which still has to be recorded; only
        // a later meeting with it closes the round.
        if (!focused || (i > 0 && focused == first)) break;
        reached.push_back(nameOfFocused(focused));
        whileFocused();
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    return reached;
}

// Every control that takes the keyboard now, in the order of the window's focus chain.
std::vector<std::string> enabledControls(QWidget& window, QWidget* first) {
    std::vector<std::string> names;
    QWidget* at = first;
    // The focus chain is a ring, so the loop tests after stepping: the first widget is examined
    // once and ends the loop when met again. It has to belong to the window's chain.
    do {
        // Policies that combine Tab with clicking contain the TabFocus bit too, so the bit is
        // tested instead of comparing the whole policy.
        if ((at->focusPolicy() & Qt::TabFocus) && at->isEnabled() && at->isVisibleTo(&window))
            names.push_back(nameOfFocused(at));
        at = at->nextInFocusChain();
    } while (at != first);
    return names;
}

TEST(SettingsKeyboard, TabReachesEveryControlOfTheSettingsWindowAndEachHasAName) {
    SettingsWorld world;
    // A changeable status makes the protection switch usable, and the stored password below brings
    // in the Forget buttons; without them the walk would be shorter.
    world.guardStatus = changeableStatus(true);
    world.stored = {{*Uuid::parse("3C1F4E2A-7B6D-4E8F-9A0B-1C2D3E4F5A6B"), "Work", "/home/ana/Work.tvc"}};
    world.defaults().set("AutomaticEjectionAfterInactivity", true);
    world.show(true);
    world.view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(world.view.get()));
    QWidget* first = world.control("Show the volume in the file manager after mounting");
    // Keeps the largest scroll value seen during the walk, because the position after the last Tab
    // says nothing about how far the form had moved.
    int deepestScroll = 0;
    const std::vector<std::string> reached =
        tabWalk(first, [&] { deepestScroll = std::max(deepestScroll, world.view->verticalScrollBar()->value()); });
    // Tab stops once in each group of options, at the chosen one.
    EXPECT_EQ(reached, (std::vector<std::string>{
                           "Show the volume in the file manager after mounting", "Protect closed storage files",
                           "Open Tessarine Mount at login", "TVA archive (.tva)", "Mount after creating",
                           "Allow writing to SMB storages", "Reopen storages with saved passwords at next launch",
                           "Eject when the screen is locked", "Eject before this computer goes to sleep",
                           "Eject when switching users or logging out", "Eject after inactivity", "Inactivity period",
                           "Forget…", "Forget All…"}));
    // The form scrolls to show the control that has the focus.
    EXPECT_GT(deepestScroll, 0);
    // Every control of the focus chain that takes Tab now was reached.
    EXPECT_EQ(reached, enabledControls(*world.view, first));
    // The arrow keys move within a group of options and choose the one reached.
    QWidget* archive = world.control("TVA archive (.tva)");
    archive->setFocus(Qt::TabFocusReason);
    // Down both moves the focus to the next option and stores it as the default, so one key press
    // is checked in two places.
    QTest::keyClick(archive, Qt::Key_Down);
    EXPECT_EQ(nameOfFocused(QApplication::focusWidget()), "TVC container (.tvc)");
    EXPECT_EQ(world.defaults().stringValue("DefaultStorageCreationType"), "tvc");
    QWidget* keep = world.control("Reopen storages with saved passwords at next launch");
    keep->setFocus(Qt::TabFocusReason);
    QTest::keyClick(keep, Qt::Key_Down);
    EXPECT_EQ(nameOfFocused(QApplication::focusWidget()), "Do not reopen storages and delete saved passwords");
    EXPECT_EQ(world.defaults().stringValue("StorageQuitCredentialBehavior"), "logOut");
    // Index 3 is the storage type's stop. It held the archive in the first walk and now holds the
    // container, so Tab follows the new choice.
    EXPECT_EQ(tabWalk(first)[3], "TVC container (.tvc)");
}

TEST(SettingsKeyboard, TabReachesBothButtonsOfTheSetupWindow) {
    testing::StorageSetupScripts hooks;
    hooks.load = []() -> QCoro::Task<StorageSetupSnapshot> { co_return StorageSetupSnapshot{}; };
    hooks.prepare = [] {};
    hooks.openSettings = [](int) {};
    hooks.pause = [](std::stop_token) -> QCoro::Task<void> { co_return; };
    StorageSetupModel model(testing::scriptedStorageSetup(std::move(hooks)));
    StorageSetupView view(model, [] {});
    view.show();
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    // Two names mean that Tab from Check Again leads back to Not Now, which ends the walk.
    EXPECT_EQ(tabWalk(view.notNowButton()), (std::vector<std::string>{"Not Now", "Check Again"}));
    EXPECT_EQ(enabledControls(view, view.notNowButton()), (std::vector<std::string>{"Not Now", "Check Again"}));
}

TEST(SettingsScreenshots, TheLocalReaderWindowAtTheTopAndScrolledToTheSavedPasswords) {
    SettingsWorld world;
    world.guardStatus = changeableStatus(true);
    // One short and one deeply nested path, so the picture shows how rows with sources of very
    // different length look together.
    world.stored = {{*Uuid::parse("3C1F4E2A-7B6D-4E8F-9A0B-1C2D3E4F5A6B"), "Work", "/home/ana/Storages/Work.tvc"},
                    {*Uuid::parse("4D2A5F3B-8C7E-4F9A-8B1C-2D3E4F5A6B7C"), "Photos",
                     "/media/ana/usb-drive/Archives/Family/2024/Holidays/Photos of the summer.tva"}};
    world.show();
    EXPECT_TRUE(testing::hasMoreThanOneColour(testing::saveWindowScreenshot(*world.view, "settings-local-reader")));
    world.view->ensureWidgetVisible(
        world.control<QLabel>("This edition opens local storages read-only. SMB storage access is unavailable."));
    // Lets the scrolled view settle before it is drawn.
    QCoreApplication::processEvents();
    EXPECT_TRUE(testing::hasMoreThanOneColour(testing::saveWindowScreenshot(*world.view, "settings-local-reader-smb")));
    world.view->ensureWidgetVisible(world.view->savedPasswordsSection());
    // ensureWidgetVisible may stop as soon as part of a tall section shows; going to the maximum
    // puts the end of the form in the picture.
    world.view->verticalScrollBar()->setValue(world.view->verticalScrollBar()->maximum());
    QCoreApplication::processEvents();
    EXPECT_TRUE(testing::hasMoreThanOneColour(testing::saveWindowScreenshot(*world.view, "settings-saved-passwords")));
}

}  // namespace
}  // namespace tessarine
