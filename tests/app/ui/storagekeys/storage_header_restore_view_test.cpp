/*
 * Drives the restore sheet with keys and clicks and compares what it shows with the steps the
 * recording hooks saw. The hooks replace the engine, while choosing a backup runs through the
 * default open-panel code with scripted answers underneath. Choosing the file and restoring both
 * finish later, so each is followed by pumping the event loop until the model shows the result.
 * Callbacks that run inside a step catch what is visible for just that moment, such as the phase
 * text and the disabled controls.
 */
#include "app/ui/storagekeys/storage_header_restore_view.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <set>

#include "app/ui/storagekeys/key_block_restore_operations.h"
#include "base/errors/platform_error.h"
#include "tests/app/ui/storagekeys/storage_header_restore_test_support.h"
#include "tests/app/ui/storagekeys/storage_password_test_support.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/alert_button_order.h"
#include "tests/support/scripted_file_panels.h"
#include "tests/support/window_screenshot.h"

namespace tessarine {
namespace {

// A restore sheet over recording hooks and the default backup panel over
// scripted answers, shown and active as a window of its own.
struct RestoreSheetUnderTest {
    // The editor callback stands in for the key-file editor. It notes how many files it was opened
    // with and hands back a new selection if the test has prepared one.
    RestoreSheetUnderTest()
        : model(new StorageHeaderRestoreModel(testing::passwordSheetItem(manager.folder.path() + "/Work Files.tvc"),
                                              *manager.manager, recording.hooks())),
          view(model, [this](QWidget*, std::vector<StorageKeyFileSelection> selected, auto apply) {
              editorStarts.push_back(selected.size());
              if (editedKeyFiles) apply(*editedKeyFiles);
          }) {
        model->onFinish = [this] { ++finished; };
        // Set before the view is shown, and needed by chooseBackup(), which reaches the scripted
        // answers through this callback.
        model->openPanel = defaultKeyBlockRestoreOpenPanel(panels);
        view.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
        view.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&view));
    }
    std::string backupPath() const { return manager.folder.path() + "/Work Files.kbb"; }
    // Chooses the backup through "Select Backup…" and the panel.
    void chooseBackup() {
        // Called for its side effect: it writes a 1536-byte file at the path, so that the panel's
        // answer names a file that exists. The returned selection is dropped, as the sheet must
        // make its own.
        testing::restoreBackupSelection(backupPath());
        panels.answers = {{backupPath()}};
        view.selectBackupButton()->click();
        // The click returns before the selection has reached the model, so this waits for it;
        // otherwise later steps could run without a backup.
        EXPECT_TRUE(testing::pumpUntil([&] { return model->backup().has_value(); }));
    }
    const QLabel* label(const QString& text) const {
        for (const QLabel* shown : view.findChildren<QLabel*>())
            if (shown->text() == text) return shown;
        return nullptr;
    }
    // True only if a label with this text exists and would be visible within the sheet. A label
    // that was never made and one on a hidden page both give false.
    bool shows(const QString& text) const {
        const QLabel* shown = label(text);
        return shown && shown->isVisibleTo(&view);
    }
    bool waitUntilIdle() const {
        return testing::pumpUntil([&] { return !model->isWorking(); });
    }

    testing::FakeManager manager;
    testing::RecordingRestoreHooks recording;
    testing::ScriptedFilePanels panels;
    StorageHeaderRestoreModel* model;
    std::vector<size_t> editorStarts;
    // Empty means the editor closes without applying anything. A test sets it before clicking the
    // key-files button.
    std::optional<std::vector<StorageKeyFileSelection>> editedKeyFiles;
    int finished = 0;
    // Destroyed before the members above it, since its callbacks and the model's hooks refer to
    // them.
    StorageHeaderRestoreView view;
};

TEST(StorageHeaderRestoreView, ReturnRestoresOnlyFromThePasswordFieldAndOnlyWithEveryInput) {
    RestoreSheetUnderTest sheet;
    EXPECT_EQ(QApplication::focusWidget(), sheet.view.passwordField());
    EXPECT_EQ(sheet.view.width(), 470);
    // In a dialog Qt presses the default button on Return, and an autoDefault button can take that
    // role. Both must be off, or Return in another control could start a restore that overwrites
    // the header.
    EXPECT_FALSE(sheet.view.restoreButton()->isDefault());
    EXPECT_FALSE(sheet.view.restoreButton()->autoDefault());
    EXPECT_EQ(testing::titlesLeftToRight(sheet.view, {sheet.view.cancelButton(), sheet.view.restoreButton()}),
              testing::platformCancelConfirmTitles("Cancel", "Restore"));
    EXPECT_FALSE(sheet.view.restoreButton()->isEnabled());
    EXPECT_FALSE(sheet.shows(QString::fromStdString(sheet.backupPath())));

    // A password without a backup: Return does nothing.
    QTest::keyClicks(sheet.view.passwordField(), "backup-pass");
    QTest::keyClick(sheet.view.passwordField(), Qt::Key_Return);
    // Checked without pumping: a started restore would already report that it is working, even
    // before its first hook has run.
    EXPECT_FALSE(sheet.model->isWorking());
    EXPECT_TRUE(sheet.recording.calls.empty());

    // The chosen backup's path appears under the button.
    sheet.chooseBackup();
    EXPECT_TRUE(sheet.shows(QString::fromStdString(sheet.backupPath())));
    EXPECT_TRUE(sheet.view.restoreButton()->isEnabled());
    // Return elsewhere than in the password field does not restore.
    sheet.view.keyFilesButton()->setFocus();
    QTest::keyClick(sheet.view.keyFilesButton(), Qt::Key_Return);
    EXPECT_TRUE(sheet.recording.calls.empty());
    // The key-files button counts what the editor applied.
    EXPECT_EQ(sheet.view.keyFilesButton()->text(), "Key Files (0)…");
    // Any existing file will do as a key file here, so the backup helper writes this one too.
    sheet.editedKeyFiles =
        std::vector<StorageKeyFileSelection>{testing::restoreBackupSelection(sheet.manager.folder.path() + "/a.key")};
    sheet.view.keyFilesButton()->click();
    // A single entry shows that the earlier Return on this button did not open the editor either,
    // and that the click opened it with nothing selected.
    EXPECT_EQ(sheet.editorStarts, std::vector<size_t>{0});
    EXPECT_EQ(sheet.view.keyFilesButton()->text(), "Key Files (1)…");

    // The focus was moved to the key-files button above, so it has to come back before Return can
    // restore.
    sheet.view.passwordField()->setFocus();
    QTest::keyClick(sheet.view.passwordField(), Qt::Key_Return);
    ASSERT_TRUE(sheet.waitUntilIdle());
    EXPECT_EQ(sheet.recording.calls, (std::vector<std::string>{"prepare", "preview", "commit", "discard"}));
}

TEST(StorageHeaderRestoreView, EscapeClosesWhileIdleAndDoesNothingWhileTesting) {
    RestoreSheetUnderTest sheet;
    sheet.chooseBackup();
    QTest::keyClicks(sheet.view.passwordField(), "backup-pass");
    bool testingShown = false;
    // Makes the filesystem test fail after the callback has run, so one run covers both the locked
    // sheet and the failure that follows it.
    sheet.recording.previewFailure = std::make_exception_ptr(PlatformError::posix(EINVAL));
    sheet.recording.during = [&](const std::string& step) {
        if (step != "preview") return;
        // Stored in a flag and checked after the run, which also catches the case where the
        // preview step is never reached.
        testingShown = sheet.shows("Testing the filesystem…") && !sheet.view.cancelButton()->isEnabled() &&
                       !sheet.view.passwordField()->isEnabled() && !sheet.view.selectBackupButton()->isEnabled();
        QTest::keyClick(&sheet.view, Qt::Key_Escape);
        EXPECT_FALSE(sheet.model->isCancelling());
    };
    sheet.view.restoreButton()->click();
    ASSERT_TRUE(sheet.waitUntilIdle());
    EXPECT_TRUE(testingShown);
    // Still 0 shows that the Escape pressed during the filesystem test was not kept and acted on
    // once the run had ended.
    EXPECT_EQ(sheet.finished, 0);
    // The failure stays with the inputs; Escape now closes and clears them.
    EXPECT_TRUE(sheet.shows(QString::fromStdString(PlatformError::posix(EINVAL).description())));
    EXPECT_EQ(sheet.view.passwordField()->text(), "backup-pass");
    EXPECT_TRUE(sheet.view.restoreButton()->isEnabled());
    QTest::keyClick(sheet.view.passwordField(), Qt::Key_Escape);
    EXPECT_EQ(sheet.finished, 1);
    EXPECT_EQ(sheet.view.passwordField()->text(), "");
    EXPECT_FALSE(sheet.model->backup());
}

TEST(StorageHeaderRestoreView, TabReachesEveryControlAndEachHasAName) {
    RestoreSheetUnderTest sheet;
    // Backup and password are both needed to enable Restore, and a disabled button could not be
    // reached with Tab.
    sheet.chooseBackup();
    QTest::keyClicks(sheet.view.passwordField(), "backup-pass");
    EXPECT_TRUE(testing::hasMoreThanOneColour(testing::saveWindowScreenshot(sheet.view, "key-block-restore-filled")));
    std::set<QWidget*> reached;
    // Ten steps cover the five controls with room for other stops and for wrapping round. Focus is
    // noted before each Tab, so the first control counts as well.
    for (int i = 0; i < 10; ++i) {
        reached.insert(QApplication::focusWidget());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    for (QWidget* control : std::initializer_list<QWidget*>{sheet.view.selectBackupButton(), sheet.view.passwordField(),
                                                            sheet.view.keyFilesButton(), sheet.view.cancelButton(),
                                                            sheet.view.restoreButton()}) {
        EXPECT_TRUE(reached.contains(control)) << control->metaObject()->className();
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
        ASSERT_NE(accessible, nullptr);
        EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty()) << control->metaObject()->className();
    }
}

TEST(StorageHeaderRestoreView, TheSuccessScreenStaysUntilDoneWhichIsReturn) {
    RestoreSheetUnderTest sheet;
    sheet.chooseBackup();
    QTest::keyClicks(sheet.view.passwordField(), "backup-pass");
    sheet.view.restoreButton()->click();
    ASSERT_TRUE(sheet.waitUntilIdle());
    ASSERT_TRUE(sheet.model->didSucceed());
    EXPECT_TRUE(sheet.shows("Key-block backup restored"));
    EXPECT_TRUE(
        sheet.shows("Open the storage using a password and key files that were valid when this backup was created."));
    // The form gives way to the success page, so the password field and the Restore button must be
    // hidden, not just disabled.
    EXPECT_FALSE(sheet.view.passwordField()->isVisibleTo(&sheet.view));
    EXPECT_FALSE(sheet.view.restoreButton()->isVisibleTo(&sheet.view));
    EXPECT_TRUE(sheet.view.doneButton()->isVisibleTo(&sheet.view));
    // Unlike Restore, Done changes nothing on disk, so it may be the default button, and Return
    // reaches it from the window.
    EXPECT_TRUE(sheet.view.doneButton()->isDefault());
    EXPECT_TRUE(testing::hasMoreThanOneColour(testing::saveWindowScreenshot(sheet.view, "key-block-restore-success")));
    // Escape does not leave the success screen; Return is Done.
    QTest::keyClick(&sheet.view, Qt::Key_Escape);
    // A press of Escape here must not close the sheet, so the advice on which password and key
    // files to use stays until Done.
    EXPECT_EQ(sheet.finished, 0);
    QTest::keyClick(&sheet.view, Qt::Key_Return);
    EXPECT_EQ(sheet.finished, 1);
}

TEST(StorageHeaderRestoreView, AnItemWithoutAURLShowsItsLastKnownPathAndNeverRestores) {
    testing::FakeManager manager;
    testing::RecordingRestoreHooks recording;
    SavedStorageItem lost = testing::passwordSheetItem("/srv/storages/Lost Files.tvc");
    lost.url.reset();
    auto* model = new StorageHeaderRestoreModel(lost, *manager.manager, recording.hooks());
    // Built without the fixture because it needs an item with no URL. The view is never shown, as
    // label texts, tooltips and the enabled state can be read without a window on screen.
    StorageHeaderRestoreView view(model, {});
    // Backup and password are both supplied, so the missing URL is the one reason left for Restore
    // to be disabled.
    model->selectBackup(testing::restoreBackupSelection(manager.folder.path() + "/Lost.kbb"));
    model->setPassword("backup-pass");
    bool named = false, pathShown = false;
    // The file name is looked for as a label's text and the full path as a tooltip, possibly on
    // different labels, so each flag is gathered over the whole list.
    for (const QLabel* shown : view.findChildren<QLabel*>()) {
        named |= shown->text() == "Lost Files.tvc";
        pathShown |= shown->toolTip() == "/srv/storages/Lost Files.tvc";
    }
    EXPECT_TRUE(named);
    EXPECT_TRUE(pathShown);
    EXPECT_FALSE(view.restoreButton()->isEnabled());
}

}  // namespace
}  // namespace tessarine
