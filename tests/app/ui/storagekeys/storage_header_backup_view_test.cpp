/*
 * Operates the backup sheet as a user would, with key presses and clicks, while recording hooks
 * answer for the engine and the save panel. Input goes through the widgets into the model, and the
 * tests check both ends: what the model holds or which hooks ran, and what the sheet shows. The
 * window must be exposed and active before any keys are sent, because focus depends on it. A
 * started backup needs the event loop pumped until the model is idle before its outcome is read.
 */
#include "app/ui/storagekeys/storage_header_backup_view.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <set>

#include "tests/app/ui/storagekeys/storage_header_backup_test_support.h"
#include "tests/app/ui/storagekeys/storage_password_test_support.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/alert_button_order.h"
#include "tests/support/window_screenshot.h"

namespace tessarine {
namespace {

// A backup sheet over recording hooks, shown and active as a window of its own.
struct BackupSheetUnderTest {
    // Takes the place of the key-file editor with a callback that notes how many files were
    // selected when it opened. It applies nothing, so the selection stays as it was.
    BackupSheetUnderTest()
        : model(new StorageHeaderBackupModel(testing::passwordSheetItem("/srv/storages/Work Files.tvc"),
                                             *manager.manager, recording.hooks())),
          view(model, [this](QWidget*, std::vector<StorageKeyFileSelection> selected, auto) {
              editorStarts.push_back(selected.size());
          }) {
        model->onFinish = [this] { ++finished; };
        model->presentationWindow = &view;
        view.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
        view.activateWindow();
        // QApplication::focusWidget() is null while no window of the application is active, so the
        // tests that ask for it depend on this wait.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&view));
    }
    // Finds the first label with exactly this text, hidden ones included. A match does not mean
    // the text is on screen, so callers check isVisibleTo as well.
    const QLabel* label(const QString& text) const {
        for (const QLabel* shown : view.findChildren<QLabel*>())
            if (shown->text() == text) return shown;
        return nullptr;
    }

    testing::FakeManager manager;
    testing::RecordingBackupHooks recording;
    StorageHeaderBackupModel* model;
    std::vector<size_t> editorStarts;
    int finished = 0;
    // Declared last so that it is destroyed first, while the recorder, the manager and the
    // counters its callbacks use still exist.
    StorageHeaderBackupView view;
};

TEST(StorageHeaderBackupView, ChooseLocationFollowsThePasswordsBytes) {
    BackupSheetUnderTest sheet;
    EXPECT_EQ(QApplication::focusWidget(), sheet.view.passwordField());
    EXPECT_FALSE(sheet.view.chooseButton()->isEnabled());
    EXPECT_EQ(sheet.view.width(), 470);
    // Fills the field to 510 bytes in one go, so that single key presses then step over the limit:
    // the first gives 511 and enables the button, the second gives 512 and disables it.
    sheet.view.passwordField()->setText(QString(510, 'p'));
    QTest::keyClick(sheet.view.passwordField(), 'p');
    EXPECT_EQ(sheet.model->password().size(), 511u);
    EXPECT_TRUE(sheet.view.chooseButton()->isEnabled());
    QTest::keyClick(sheet.view.passwordField(), 'p');
    EXPECT_EQ(sheet.model->password().size(), 512u);
    EXPECT_FALSE(sheet.view.chooseButton()->isEnabled());
    // Return with the button disabled does nothing.
    QTest::keyClick(sheet.view.passwordField(), Qt::Key_Return);
    // Returns at once if nothing was started, and otherwise lets a wrongly started backup reach
    // its hooks, so the empty call list below means something.
    ASSERT_TRUE(testing::waitUntilBackupEnds(*sheet.model));
    EXPECT_TRUE(sheet.recording.calls.empty());
    EXPECT_EQ(sheet.view.keyFilesButton()->text(), "Key Files (0)…");
    sheet.view.keyFilesButton()->click();
    EXPECT_EQ(sheet.editorStarts, std::vector<size_t>{0});
}

TEST(StorageHeaderBackupView, EscapeWhileIdleCloses) {
    BackupSheetUnderTest sheet;
    QTest::keyClicks(sheet.view.passwordField(), "typed");
    QTest::keyClick(sheet.view.passwordField(), Qt::Key_Escape);
    EXPECT_EQ(sheet.finished, 1);
    // The typed text has to go from the model and from the field; clearing just one would leave
    // the password in the other.
    EXPECT_EQ(sheet.model->password(), "");
    EXPECT_EQ(sheet.view.passwordField()->text(), "");
}

TEST(StorageHeaderBackupView, TabReachesEveryControlAndEachHasAName) {
    BackupSheetUnderTest sheet;
    // Without a password the confirm button is disabled, and Tab skips disabled widgets, so the
    // field is filled before the walk.
    QTest::keyClicks(sheet.view.passwordField(), "current-pass");
    EXPECT_TRUE(testing::hasMoreThanOneColour(testing::saveWindowScreenshot(sheet.view, "key-block-backup-filled")));
    std::set<QWidget*> reached;
    // Eight steps are more than the four controls need, which leaves room for other stops and for
    // wrapping round. The set absorbs repeats, and focus is noted before each Tab so that the
    // starting field counts.
    for (int i = 0; i < 8; ++i) {
        reached.insert(QApplication::focusWidget());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    for (QWidget* control : std::initializer_list<QWidget*>{sheet.view.passwordField(), sheet.view.keyFilesButton(),
                                                            sheet.view.cancelButton(), sheet.view.chooseButton()}) {
        EXPECT_TRUE(reached.contains(control)) << control->metaObject()->className();
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
        ASSERT_NE(accessible, nullptr);
        EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty()) << control->metaObject()->className();
    }
    // Button order differs between desktop platforms, so the expected titles come from a helper
    // instead of a fixed left-to-right list.
    EXPECT_EQ(testing::titlesLeftToRight(sheet.view, {sheet.view.cancelButton(), sheet.view.chooseButton()}),
              testing::platformCancelConfirmTitles("Cancel", "Choose Location…"));
}

TEST(StorageHeaderBackupView, CancelWhileReadingShowsCancellingAndTheWindowClosesWithoutText) {
    BackupSheetUnderTest sheet;
    bool cancellingShown = false;
    // The click happens while the engine step is under way, the one stage where Cancel is still
    // accepted. What the sheet shows at that moment is kept in a flag, because it no longer
    // applies once the run has ended.
    sheet.recording.duringPrepare = [&] {
        sheet.view.cancelButton()->click();
        const QLabel* cancelling = sheet.label("Cancelling…");
        cancellingShown = cancelling && cancelling->isVisibleTo(&sheet.view) && !sheet.view.cancelButton()->isEnabled();
    };
    QTest::keyClicks(sheet.view.passwordField(), "current-pass");
    sheet.view.chooseButton()->click();
    ASSERT_TRUE(testing::waitUntilBackupEnds(*sheet.model));
    EXPECT_TRUE(cancellingShown);
    EXPECT_EQ(sheet.finished, 1);
    EXPECT_FALSE(sheet.model->errorMessage());
    // The save panel must not open after the cancel, although prepare still returned its bytes.
    EXPECT_EQ(sheet.recording.calls, std::vector<std::string>{"prepare"});
}

TEST(StorageHeaderBackupView, TheSuccessScreenShowsWhereAndDoneIsReturn) {
    BackupSheetUnderTest sheet;
    QTest::keyClicks(sheet.view.passwordField(), "current-pass");
    QTest::keyClick(sheet.view.passwordField(), Qt::Key_Return);
    ASSERT_TRUE(testing::waitUntilBackupEnds(*sheet.model));
    ASSERT_TRUE(sheet.model->didSucceed());
    const QLabel* saved = sheet.label("Key-block backup saved");
    ASSERT_NE(saved, nullptr);
    EXPECT_TRUE(saved->isVisibleTo(&sheet.view));
    // This path is the recorder's default destination, so the label shows the place the panel
    // answered with, not one derived from the container's name.
    const QLabel* where = sheet.label("/srv/backups/Work.kbb");
    ASSERT_NE(where, nullptr);
    EXPECT_TRUE(where->isVisibleTo(&sheet.view));
    EXPECT_FALSE(sheet.view.passwordField()->isVisibleTo(&sheet.view));
    EXPECT_TRUE(sheet.view.doneButton()->isVisibleTo(&sheet.view));
    EXPECT_TRUE(testing::hasMoreThanOneColour(testing::saveWindowScreenshot(sheet.view, "key-block-backup-success")));
    // Sent to the window itself, since the password field that had the focus is hidden by now.
    QTest::keyClick(&sheet.view, Qt::Key_Return);
    EXPECT_EQ(sheet.finished, 1);
}

}  // namespace
}  // namespace tessarine
