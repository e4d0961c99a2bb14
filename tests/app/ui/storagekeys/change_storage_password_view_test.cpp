/*
 * Drives the password sheet as a real, active window with simulated keys and clicks, then checks
 * both what the widgets show and what the model holds. A fixture joins the view and its model to
 * recording hooks, so a submission shows up as a recorded call. Setting the recording to hold
 * keeps an operation in flight until its gate is started, which is how the tests look at the
 * working state before waiting for idle. Key-file editing is replaced by a callback that notes the
 * start and keeps the apply function for the test to call.
 */
#include "app/ui/storagekeys/change_storage_password_view.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "app/ui/storagekeys/hidden_password_protection_view.h"
#include "tests/app/ui/storagekeys/storage_password_test_support.h"
#include "tests/support/alert_button_order.h"
#include "tests/support/window_screenshot.h"

namespace tessarine {
namespace {

using testing::passwordSheetItem;
using testing::RecordingPasswordHooks;

// Asks whether the widget and its ancestors below the window are unhidden, so the answer doesn't
// depend on whether the window itself has been shown yet.
bool shownOnScreen(const QWidget* widget) { return widget->isVisibleTo(widget->window()); }

// Lists the placeholders of the visible fields in object-tree order, which the tests compare as an
// exact sequence.
std::vector<std::string> shownLineEdits(const QWidget& view) {
    std::vector<std::string> names;
    for (const QLineEdit* field : view.findChildren<QLineEdit*>()) {
        // findChildren also descends into child dialogs, whose fields belong to another window;
        // comparing windows keeps an open dialog's fields out of the sheet's list.
        if (shownOnScreen(field) && field->window() == view.window())
            names.push_back(field->placeholderText().toStdString());
    }
    return names;
}

// Returns the first widget whose whole text matches, hidden ones included, or null. Finding a
// widget therefore proves only that it exists; callers add shownOnScreen when visibility matters.
// A label whose count has changed, such as "(0)" to "(1)", no longer matches.
template <class Widget>
Widget* withText(const QWidget& view, const QString& text) {
    for (Widget* widget : view.findChildren<Widget*>()) {
        if (widget->text() == text) return widget;
    }
    return nullptr;
}

// A sheet over recording hooks, shown as a window of its own.
struct SheetUnderTest {
    // The model takes its hooks from recording, and the view takes the model, so the members must
    // stay declared in that order. The view comes last and is destroyed first, while the counters
    // its callbacks write to still exist.
    explicit SheetUnderTest(StoragePasswordOperation operation)
        : model(new ChangeStoragePasswordModel(passwordSheetItem("/srv/storages/Work Files.tvc"), operation,
                                               recording.hooks(), [](const ImportantNotificationEvent&) {})),
          view(model, [this](QWidget*, std::vector<StorageKeyFileSelection> selected, auto apply) {
              // Stands in for the key-file editor: notes how many files it was opened with and
              // keeps the apply callback, so a test can play the user's confirmation later.
              editorStarts.push_back(selected.size());
              editorApply = std::move(apply);
          }) {
        view.dismiss = [this] { ++dismissed; };
        model->onFinish = [this] { ++finished; };
        view.show();
        // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return from the
        // function and can't be used in a constructor.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
        view.activateWindow();
        // Focus changes and shortcuts depend on the active window, so the tests' key presses need
        // this wait to have succeeded.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&view));
    }
    // Sends one key event per character, so the view reacts to each partial input as it would for
    // a user. Text already in the field stays.
    void type(QLineEdit* field, const QString& text) {
        field->setFocus();
        QTest::keyClicks(field, text);
    }
    // Looks a field up by placeholder, not by accessible name; the two can differ, as with
    // "Current password" and "Main volume password". An unknown placeholder gives null, which
    // type() would dereference.
    QLineEdit* field(const char* placeholder) const {
        for (QLineEdit* edit : view.findChildren<QLineEdit*>()) {
            if (edit->placeholderText() == placeholder) return edit;
        }
        return nullptr;
    }

    RecordingPasswordHooks recording;
    ChangeStoragePasswordModel* model;
    std::vector<size_t> editorStarts;
    // Empty until the view has started the editor once; calling it earlier throws
    // std::bad_function_call.
    std::function<void(std::vector<StorageKeyFileSelection>)> editorApply;
    int dismissed = 0;
    int finished = 0;
    ChangeStoragePasswordView view;
};

TEST(ChangeStoragePasswordView, AChangeShowsThreeRowsAndAValidationMessage) {
    SheetUnderTest sheet(StoragePasswordOperation::change);
    EXPECT_EQ(shownLineEdits(sheet.view),
              (std::vector<std::string>{"Current password", "New password", "Verify new password"}));
    // The search ignores visibility, so zero means a change creates no check boxes at all, not
    // merely hidden ones.
    EXPECT_EQ(sheet.view.findChildren<QCheckBox*>().size(), 0u);
    EXPECT_EQ(sheet.view.primaryButton()->text(), "Change Password");
    EXPECT_FALSE(sheet.view.primaryButton()->isEnabled());

    sheet.type(sheet.field("Current password"), "same-pass");
    sheet.type(sheet.field("New password"), "same-pass");
    // The message is expected while the verify field is still empty: equal current and new
    // passwords are reported without waiting for the third field.
    QLabel* message = withText<QLabel>(sheet.view, "The new password must be different from the current password.");
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(shownOnScreen(message));
    EXPECT_EQ(sheet.model->newPassword(), "same-pass");
    // A window that painted nothing would come out in a single colour, so this guards against a
    // blank screenshot.
    EXPECT_TRUE(testing::hasMoreThanOneColour(testing::saveWindowScreenshot(sheet.view, "change-password-validation")));

    // Return does nothing while the input is not acceptable.
    QTest::keyClick(sheet.field("Verify new password"), Qt::Key_Return);
    // An empty call list shows that Return was stopped before it reached any hook.
    EXPECT_TRUE(sheet.recording.calls.empty());
}

TEST(ChangeStoragePasswordView, TheHiddenSectionFollowsTheModel) {
    SheetUnderTest sheet(StoragePasswordOperation::add);
    EXPECT_EQ(shownLineEdits(sheet.view),
              (std::vector<std::string>{"Current password", "New password", "Verify new password"}));
    QCheckBox* preserve = withText<QCheckBox>(sheet.view, "Preserve hidden passwords");
    ASSERT_NE(preserve, nullptr);
    EXPECT_TRUE(shownOnScreen(preserve));
    // The button already exists but is hidden; the lookup result is dereferenced directly, so the
    // view has to create it up front.
    EXPECT_EQ(withText<QPushButton>(sheet.view, "Protect Another Hidden Volume…")->isVisibleTo(&sheet.view), false);

    withText<QCheckBox>(sheet.view, "Add password to a hidden volume")->click();
    EXPECT_TRUE(sheet.model->addsToHiddenVolume());
    // The hidden volume field must appear between the current and new passwords, not at the end,
    // since the comparison is ordered.
    EXPECT_EQ(shownLineEdits(sheet.view),
              (std::vector<std::string>{"Current password", "Existing hidden volume password", "New password",
                                        "Verify new password"}));
    QPushButton* hiddenKeys = withText<QPushButton>(sheet.view, "Hidden Key Files (0)…");
    ASSERT_NE(hiddenKeys, nullptr);
    EXPECT_TRUE(shownOnScreen(hiddenKeys));
    // Adding to a hidden volume forces preservation on and locks it, so the user can't switch it
    // off in this mode.
    EXPECT_TRUE(preserve->isChecked());
    EXPECT_FALSE(preserve->isEnabled());
    EXPECT_TRUE(testing::hasMoreThanOneColour(testing::saveWindowScreenshot(sheet.view, "add-password-hidden")));
    for (QCheckBox* box : sheet.view.findChildren<QCheckBox*>()) {
        // Hidden boxes are skipped because the layout may not have given them a meaningful size.
        if (!box->isVisibleTo(&sheet.view)) continue;
        EXPECT_GE(box->width(), box->sizeHint().width()) << box->text().toStdString() << " is cut";
        // Maps the right edge of the box's preferred width into sheet coordinates. A box starting
        // at x = 20 with a preferred width of 300 ends at 320, which fails in a sheet 310 wide.
        EXPECT_LE(box->mapTo(&sheet.view, QPoint(box->sizeHint().width(), 0)).x(), sheet.view.width())
            << box->text().toStdString() << " runs past the sheet";
    }

    // The key-file editor starts from the list and its confirmation writes it.
    hiddenKeys->click();
    // One element with value 0: the editor was started exactly once, with an empty selection.
    ASSERT_EQ(sheet.editorStarts, std::vector<size_t>{0});
    // Set to true first, so that the false below can only come from applying the editor's result.
    // Even an empty list withdraws the confirmation.
    sheet.model->setHasConfirmedHiddenPasswords(true);
    sheet.editorApply({});
    EXPECT_FALSE(sheet.model->hasConfirmedHiddenPasswords());
}

TEST(ChangeStoragePasswordView, TheProtectionSheetCountsIncludedEntriesAndStartsEmpty) {
    SheetUnderTest sheet(StoragePasswordOperation::add);
    withText<QCheckBox>(sheet.view, "Preserve hidden passwords")->click();
    QPushButton* protect = withText<QPushButton>(sheet.view, "Protect Another Hidden Volume…");
    ASSERT_TRUE(shownOnScreen(protect));
    for (int i = 0; i < 3; ++i) {
        protect->click();
        // Fetched again in each round, because including an entry closes the dialog and the
        // accessor then returns null.
        QDialog* dialog = sheet.view.protectionDialog();
        ASSERT_NE(dialog, nullptr);
        auto* entry = dialog->findChild<AdditionalHiddenPasswordProtectionView*>();
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->passwordField()->text(), "");
        EXPECT_EQ(entry->keyFilesButton()->text(), "Key Files (0)…");
        EXPECT_FALSE(entry->includeButton()->isEnabled());
        // The exposure wait, button order and screenshot are needed only once; later rounds check
        // that a new entry starts empty.
        if (i == 0) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog));
            // Button order differs between platforms, so the titles are read by position and
            // compared with the platform's own order.
            EXPECT_EQ(testing::titlesLeftToRight(*dialog, {entry->cancelButton(), entry->includeButton()}),
                      testing::platformCancelConfirmTitles("Cancel", "Include"));
            EXPECT_TRUE(testing::hasMoreThanOneColour(testing::saveWindowScreenshot(*dialog, "protect-hidden-volume")));
        }
        entry->passwordField()->setFocus();
        // Gives "hidden-0", "hidden-1" and "hidden-2"; distinct passwords keep the expected count
        // of 3 independent of how duplicates are treated.
        QTest::keyClicks(entry->passwordField(), QString("hidden-%1").arg(i));
        ASSERT_TRUE(entry->includeButton()->isEnabled());
        entry->includeButton()->click();
        EXPECT_EQ(sheet.view.protectionDialog(), nullptr);
    }
    QLabel* count = withText<QLabel>(sheet.view, "Protection entries: 3");
    ASSERT_NE(count, nullptr);
    EXPECT_TRUE(shownOnScreen(count));

    protect->click();
    auto* entry = sheet.view.protectionDialog()->findChild<AdditionalHiddenPasswordProtectionView*>();
    entry->passwordField()->setFocus();
    QTest::keyClicks(entry->passwordField(), "abandoned");
    entry->cancelButton()->click();
    // Cancelling must leave the three included entries alone and also wipe the half-typed password
    // from the model.
    EXPECT_EQ(sheet.model->protectedHiddenCount(), 3);
    EXPECT_EQ(sheet.model->protectingPassword(), "");

    // Tab walks the entry in order; Include stays out of reach while it cannot include.
    protect->click();
    QDialog* dialog = sheet.view.protectionDialog();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    dialog->findChild<AdditionalHiddenPasswordProtectionView*>()->passwordField()->setFocus();
    std::vector<std::string> reached;
    // Stops when the first name comes round again; the limit of 8 ends the walk if focus never
    // returns there. A control without an accessible name must be a button, as its text is used
    // instead.
    for (int i = 0; i < 8 && dialog->focusWidget(); ++i) {
        QWidget* focused = dialog->focusWidget();
        const std::string name = focused->accessibleName().isEmpty()
                                     ? qobject_cast<QAbstractButton*>(focused)->text().toStdString()
                                     : focused->accessibleName().toStdString();
        if (!reached.empty() && name == reached.front()) break;
        reached.push_back(name);
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    EXPECT_EQ(reached, (std::vector<std::string>{"Existing hidden volume password", "Key Files (0)…",
                                                 "Private Key (PKCS#12)…", "Cancel"}));
    // Escape goes to the active window's shortcuts: the entry's, not the sheet's.
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    QTest::keyClick(dialog->focusWidget() ? dialog->focusWidget() : dialog, Qt::Key_Escape);
    EXPECT_EQ(sheet.view.protectionDialog(), nullptr);
    EXPECT_EQ(sheet.model->protectedHiddenCount(), 3);

    withText<QPushButton>(sheet.view, "Clear")->click();
    EXPECT_EQ(sheet.model->protectedHiddenCount(), 0);
    // The label pointer was taken while the count was 3; clearing hides that same label.
    EXPECT_FALSE(shownOnScreen(count));
}

TEST(ChangeStoragePasswordView, ReturnInTheProtectionSheetIncludesFromEveryControlOnceItCan) {
    SheetUnderTest sheet(StoragePasswordOperation::add);
    withText<QCheckBox>(sheet.view, "Preserve hidden passwords")->click();
    QPushButton* protect = withText<QPushButton>(sheet.view, "Protect Another Hidden Volume…");
    using Control = QWidget* (*)(AdditionalHiddenPasswordProtectionView&);
    // Each round opens a new dialog, so the table holds functions that pick a control from the
    // current entry instead of widget pointers. The explicit QWidget* return type is what lets the
    // lambdas convert to the shared function pointer type.
    const std::vector<std::pair<const char*, Control>> controls{
        {"password field", [](AdditionalHiddenPasswordProtectionView& e) -> QWidget* { return e.passwordField(); }},
        {"Key Files", [](AdditionalHiddenPasswordProtectionView& e) -> QWidget* { return e.keyFilesButton(); }},
        {"Cancel", [](AdditionalHiddenPasswordProtectionView& e) -> QWidget* { return e.cancelButton(); }},
        {"Include", [](AdditionalHiddenPasswordProtectionView& e) -> QWidget* { return e.includeButton(); }},
    };
    int64_t included = 0;
    for (const auto& [name, control] : controls) {
        SCOPED_TRACE(name);
        protect->click();
        QDialog* dialog = sheet.view.protectionDialog();
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
        dialog->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
        auto* entry = dialog->findChild<AdditionalHiddenPasswordProtectionView*>();
        entry->passwordField()->setFocus();
        // Nothing to include yet: Return keeps the entry open.
        QTest::keyClick(entry->passwordField(), Qt::Key_Return);
        ASSERT_EQ(sheet.view.protectionDialog(), dialog);
        QTest::keyClicks(entry->passwordField(), "hidden");
        // The control is focused only after typing, since Include is disabled while the password
        // is empty and a disabled widget can't take focus.
        QWidget* focused = control(*entry);
        focused->setFocus();
        QTest::keyClick(focused, Qt::Key_Return);
        EXPECT_EQ(sheet.view.protectionDialog(), nullptr);
        // Return includes even from Cancel, so the total goes 1, 2, 3, 4 over the four rounds.
        EXPECT_EQ(sheet.model->protectedHiddenCount(), ++included);
        // Return on the Key Files button must include the entry, not press the button and open the
        // editor.
        EXPECT_TRUE(sheet.editorStarts.empty());
    }
}

TEST(ChangeStoragePasswordView, TabWalksTheFormInOrderAndEveryControlHasAName) {
    SheetUnderTest sheet(StoragePasswordOperation::add);
    // Hidden-volume mode brings the extra field and key-file button into the walk.
    withText<QCheckBox>(sheet.view, "Add password to a hidden volume")->click();
    sheet.field("Current password")->setFocus();
    std::vector<std::string> reached;
    for (int i = 0; i < 20; ++i) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        // Yields an empty name for a nameless control that isn't a button, so the check below
        // fails and prints its class.
        const std::string name = focused->accessibleName().isEmpty()
                                     ? qobject_cast<QAbstractButton*>(focused)
                                           ? qobject_cast<QAbstractButton*>(focused)->text().toStdString()
                                           : ""
                                     : focused->accessibleName().toStdString();
        EXPECT_FALSE(name.empty()) << focused->metaObject()->className();
        if (!reached.empty() && name == reached.front()) break;
        reached.push_back(name);
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    // Disabled controls (the primary button, "Preserve hidden passwords") are skipped.
    EXPECT_EQ(reached, (std::vector<std::string>{
                           "Main volume password", "Add password to a hidden volume", "Existing hidden volume password",
                           "New password", "Verify new password", "Existing Key Files (0)…", "New Key Files (0)…",
                           "Hidden Key Files (0)…", "Protect Another Hidden Volume…",
                           "I have included every hidden access method that must remain usable.", "Cancel"}));
}

TEST(ChangeStoragePasswordView, ReturnSubmitsEscapeCancelsAndDoneAnswersReturn) {
    SheetUnderTest sheet(StoragePasswordOperation::change);
    // Keeps the submitted change in flight, so the checks up to the gate see the sheet while it is
    // working.
    sheet.recording.holding = true;
    sheet.type(sheet.field("Current password"), "old-pass");
    sheet.type(sheet.field("New password"), "new-pass");
    sheet.type(sheet.field("Verify new password"), "new-pass");
    ASSERT_TRUE(sheet.view.primaryButton()->isEnabled());
    QTest::keyClick(sheet.field("Verify new password"), Qt::Key_Return);
    ASSERT_EQ(sheet.recording.calls.size(), 1u);
    EXPECT_TRUE(sheet.model->isWorking());
    // A running change can't be interrupted: Cancel is disabled, closing is refused and Escape has
    // no effect.
    EXPECT_FALSE(sheet.view.cancelButton()->isEnabled());
    EXPECT_FALSE(sheet.view.mayClose());
    QTest::keyClick(sheet.field("Verify new password"), Qt::Key_Escape);
    EXPECT_EQ(sheet.dismissed, 0);
    EXPECT_TRUE(sheet.model->isWorking());

    // Lets the held operation complete; the wait that follows is needed before the success page
    // can be checked.
    sheet.recording.gate.start(0);
    ASSERT_TRUE(testing::waitUntilIdle(*sheet.model));
    ASSERT_TRUE(shownOnScreen(sheet.view.doneButton()));
    EXPECT_NE(withText<QLabel>(sheet.view, "Use the new password the next time you open Work Files.tvc."), nullptr);
    EXPECT_TRUE(testing::hasMoreThanOneColour(testing::saveWindowScreenshot(sheet.view, "change-password-success")));
    QTest::keyClick(sheet.view.doneButton(), Qt::Key_Return);
    EXPECT_EQ(sheet.finished, 1);
    EXPECT_EQ(sheet.dismissed, 1);

    // A second sheet with nothing submitted: here Escape does dismiss, finishes the model once and
    // clears the typed password.
    SheetUnderTest idle(StoragePasswordOperation::change);
    idle.type(idle.field("Current password"), "typed");
    QTest::keyClick(idle.field("Current password"), Qt::Key_Escape);
    EXPECT_EQ(idle.dismissed, 1);
    EXPECT_EQ(idle.finished, 1);
    EXPECT_EQ(idle.model->currentPassword(), "");
}

TEST(ChangeStoragePasswordView, CancelDuringAnAddKeepsTheSheetAndSaysCancelling) {
    SheetUnderTest sheet(StoragePasswordOperation::add);
    sheet.recording.holding = true;
    sheet.type(sheet.field("Current password"), "old-pass");
    sheet.type(sheet.field("New password"), "new-password");
    sheet.type(sheet.field("Verify new password"), "new-password");
    sheet.view.primaryButton()->click();
    ASSERT_TRUE(sheet.model->isWorking());
    // Unlike a change, an add can be cancelled while it runs.
    ASSERT_TRUE(sheet.view.cancelButton()->isEnabled());
    sheet.view.cancelButton()->click();
    // Cancel only requests the stop; the sheet stays open until the operation ends, and the
    // disabled button prevents a second request.
    EXPECT_EQ(sheet.dismissed, 0);
    QLabel* cancelling = withText<QLabel>(sheet.view, "Cancelling…");
    ASSERT_NE(cancelling, nullptr);
    EXPECT_TRUE(shownOnScreen(cancelling));
    EXPECT_FALSE(sheet.view.cancelButton()->isEnabled());
    sheet.recording.gate.start(0);
    ASSERT_TRUE(testing::waitUntilIdle(*sheet.model));
    // Once the held call returns, the model finishes once and the typed password is gone from the
    // field.
    EXPECT_EQ(sheet.finished, 1);
    EXPECT_EQ(sheet.field("Current password")->text(), "");
}

}  // namespace
}  // namespace tessarine
