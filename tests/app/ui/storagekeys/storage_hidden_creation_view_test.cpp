/*
 * Drives the hidden-creation wizard with key presses and clicks and checks focus, shown text,
 * button states and the calls that reach the recorded hooks. WizardWindow holds the model, the
 * view and the recorder, and its helpers walk the steps main, settings, password and success while
 * pumping events until the model is idle. A test that sets recording.holding before an action
 * keeps the hook call pending until release(), so it can look at the wizard while it works. Key
 * presses go to the application's focused widget, so the window under test has to be active.
 */
#include "app/ui/storagekeys/storage_hidden_creation_view.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "app/runtime/error_texts.h"
#include "app/ui/dialogs/middle_elided_label.h"
#include "app/ui/dialogs/password_field.h"
#include "app/ui/storagekeys/storage_hidden_protection_sheet.h"
#include "base/errors/platform_error.h"
#include "engine/interface/errors/storage_error.h"
#include "tests/app/runtime/event_pump.h"
#include "tests/app/ui/storagekeys/recording_hidden_hooks.h"
#include "tests/app/ui/storagekeys/storage_password_test_support.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/alert_button_order.h"
#include "tests/support/window_screenshot.h"

namespace tessarine {
namespace {

using WizardStep = StorageHiddenCreationModel::Step;

// Asks about visibility relative to the widget's own window: a control on a step that is not shown
// counts as hidden, whatever the state of the window itself. Null gives false, so a failed lookup
// can be passed in.
bool wizardShows(const QWidget* widget) { return widget && widget->isVisibleTo(widget->window()); }

// The label showing exactly `text`, when one is shown.
QLabel* shownLabel(const QWidget& within, const QString& text) {
    for (QLabel* label : within.findChildren<QLabel*>()) {
        if (label->text() == text && wizardShows(label)) return label;
    }
    return nullptr;
}

// The search covers all steps, and a title such as "Key Files (0)…" occurs on more than one of
// them; the visibility check picks the button on the current step. Null when there is none, so a
// caller that clicks at once relies on the button being there.
QPushButton* shownButton(const QWidget& within, const QString& text) {
    for (QPushButton* button : within.findChildren<QPushButton*>()) {
        if (button->text() == text && wizardShows(button)) return button;
    }
    return nullptr;
}

// What a screen reader announces for the control: the label that names it
// (a picker's own name is its choice on Linux), else its name.
std::string spokenName(QWidget* widget) {
    // A widget without an accessible interface gives an empty name, which the check for unnamed
    // controls reports like a missing one.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    if (!accessible) return {};
    // Returns in its first pass, so the first label wins; the loop is passed over when no label
    // names the control.
    for (const auto& [label, relation] : accessible->relations(QAccessible::Label))
        return label->text(QAccessible::Name).toStdString();
    return accessible->text(QAccessible::Name).toStdString();
}

QWidget* focused() { return QApplication::focusWidget(); }

void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* target = focused();
    // A failed ASSERT leaves only this helper: the failure is recorded and the calling test goes
    // on.
    ASSERT_NE(target, nullptr);
    QTest::keyClick(target, key, modifiers);
}

void typeText(const QString& text) {
    QWidget* target = focused();
    ASSERT_NE(target, nullptr);
    QTest::keyClicks(target, text);
}

// Replaces what the focused field holds, as a person selecting all and typing.
void retype(const QString& text) {
    press(Qt::Key_A, Qt::ControlModifier);
    // Typing nothing would leave the selected text in place, so an empty value needs a key that
    // deletes the selection.
    if (text.isEmpty()) {
        press(Qt::Key_Backspace);
    } else {
        typeText(text);
    }
}

// The wizard over recording hooks and a manager of fakes, in a window of its
// own; the key-file editor records what it was opened with.
struct WizardWindow {
    // The editor callback opens nothing. It notes how many key files the editor was started with
    // and keeps the apply function, which a test then calls with a new list as if the user had
    // accepted it.
    explicit WizardWindow(SavedStorageItem item = testing::passwordSheetItem("/srv/storages/Work Files.tvc"))
        : model(std::move(item), *manager.manager, recording.hooks()),
          view(model, [this](QWidget*, std::vector<StorageKeyFileSelection> selected, auto apply) {
              editorStarts.push_back(selected.size());
              editorApply = std::move(apply);
          }) {
        model.onFinish = [this] { ++finished; };
        view.show();
        // Focus and key presses need a window that is shown and active, so both are awaited here.
        // EXPECT is used because an ASSERT cannot return from a constructor.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
        view.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&view));
    }
    // Pumps events until the model stops working or 10 s have passed. False means that it was
    // still working at the end.
    bool idle() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (model.isWorking() && std::chrono::steady_clock::now() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        // One more round delivers what the last change posted, so the view has caught up before a
        // test looks at it.
        QCoreApplication::processEvents();
        return !model.isWorking();
    }
    // Whether the hooks were called `count` times within 10 s.
    bool callsMade(size_t count) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (recording.calls.size() < count && std::chrono::steady_clock::now() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        return recording.calls.size() >= count;
    }
    void release() {
        // Cleared first, so that calls made after the held one are not held as well. The zero
        // timer fires from the event loop, which idle() then pumps, and that lets the pending hook
        // go on.
        recording.holding = false;
        recording.gate.setSingleShot(true);
        recording.gate.start(0);
        ASSERT_TRUE(idle());
    }
    // Has to start on the main step with the model idle. A test that wants another range or a
    // failure sets it on the recorder before this call, since Return here runs the inspection.
    void toSettings() {
        view.mainPasswordField()->setFocus();
        typeText("main-pass");
        press(Qt::Key_Return);
        ASSERT_TRUE(idle());
        ASSERT_EQ(model.step(), WizardStep::settings) << model.errorMessage().value_or("");
    }
    // Starts from the main step as well. It presses Return in the size field without typing, so it
    // relies on the prefilled size being accepted.
    void toPassword() {
        toSettings();
        press(Qt::Key_Return);
        ASSERT_EQ(model.step(), WizardStep::password);
    }
    StorageKeyFileSelection keyFile(const std::string& name) {
        const std::string path = manager.folder.path() + "/" + name;
        std::ofstream(path) << name;
        std::optional<StorageKeyFileSelection> made;
        std::thread([&] { made = StorageKeyFileSelection::make(path); }).join();
        return *made;
    }
    // The names Tab reaches from the focused control, once round.
    std::vector<std::string> tabRound() {
        // The round ends when the first name comes up again, which also leaves the focus where it
        // began; 30 steps are the limit if it never does. Controls are told apart by spoken name
        // alone. Disabled ones are passed over by Tab and so are missing from the list.
        std::vector<std::string> reached;
        for (int i = 0; i < 30 && focused(); ++i) {
            const std::string name = spokenName(focused());
            if (!reached.empty() && name == reached.front()) break;
            reached.push_back(name);
            press(Qt::Key_Tab);
        }
        return reached;
    }
    QImage screenshot(const std::string& name) {
        // Pending layout and paint work is handled first, so the picture shows the current step.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        return testing::saveWindowScreenshot(view, name);
    }

    // The order of these members matters. The model is built from the manager and the recorder,
    // and the view from the model, while the callbacks write to the fields between them.
    // Destruction runs the other way, so the view goes first.
    testing::FakeManager manager;
    testing::RecordingHiddenHooks recording;
    StorageHiddenCreationModel model;
    std::vector<size_t> editorStarts;
    std::function<void(std::vector<StorageKeyFileSelection>)> editorApply;
    int finished = 0;
    StorageHiddenCreationView view;
};

TEST(StorageHiddenCreationView, EachStepIsCompletedWithTabTypingAndReturn) {
    WizardWindow wizard;
    EXPECT_EQ(focused(), wizard.view.mainPasswordField());
    // The password field is still empty, so Return must not reach the hooks.
    press(Qt::Key_Return);
    EXPECT_TRUE(wizard.recording.calls.empty());

    // A wrong password stays on the step with its text, the field focused.
    wizard.recording.inspectFailure = std::make_exception_ptr(StorageError::invalidPassword());
    typeText("wrong");
    press(Qt::Key_Return);
    ASSERT_TRUE(wizard.idle());
    EXPECT_EQ(wizard.model.step(), WizardStep::main);
    EXPECT_NE(shownLabel(wizard.view, QString::fromStdString(userFacingErrorText(StorageError::invalidPassword()))),
              nullptr);
    EXPECT_EQ(wizard.model.mainPassword(), "wrong");
    EXPECT_EQ(focused(), wizard.view.mainPasswordField());

    wizard.recording.inspectFailure = nullptr;
    retype("main-pass");
    press(Qt::Key_Return);
    ASSERT_TRUE(wizard.idle());
    ASSERT_EQ(wizard.model.step(), WizardStep::settings);
    EXPECT_EQ(wizard.recording.calls.back().passwords, std::vector<std::string>{"main-pass"});
    EXPECT_EQ(focused(), wizard.view.sizeField());
    // Both the model's field and the line edit are emptied once the step is passed. The creation
    // further down still receives "main-pass", so the accepted credential is kept apart from the
    // field.
    EXPECT_EQ(wizard.model.mainPassword(), "");
    EXPECT_EQ(wizard.view.mainPasswordField()->text(), "");
    EXPECT_EQ(wizard.view.sizeField()->text(), "500");
    EXPECT_NE(shownLabel(wizard.view, "Available range: 100–1000 MiB"), nullptr);
    EXPECT_TRUE(testing::hasMoreThanOneColour(wizard.screenshot("hidden-creation-settings")));

    retype("300");
    EXPECT_EQ(wizard.model.sizeMiB(), "300");
    press(Qt::Key_Return);
    ASSERT_EQ(wizard.model.step(), WizardStep::password);
    EXPECT_EQ(focused(), wizard.view.newPasswordField());
    typeText("hidden-pass");
    press(Qt::Key_Tab);
    EXPECT_EQ(focused(), wizard.view.repeatedPasswordField());
    typeText("hidden-pass");
    // Without the risk confirmed Return creates nothing.
    press(Qt::Key_Return);
    EXPECT_EQ(wizard.recording.count("create"), 0u);
    // The focus is in the repeated password. One step back is the new password, the second is the
    // confirmation box, which stands before both fields.
    press(Qt::Key_Tab, Qt::ShiftModifier);
    press(Qt::Key_Tab, Qt::ShiftModifier);
    ASSERT_EQ(spokenName(focused()), "I understand that later writes to the main volume can destroy hidden data.");
    press(Qt::Key_Space);
    EXPECT_TRUE(wizard.model.hasAcknowledgedHiddenDataRisk());
    EXPECT_TRUE(wizard.view.defaultButton()->isEnabled());
    EXPECT_TRUE(testing::hasMoreThanOneColour(wizard.screenshot("hidden-creation-password")));
    const int passwordHeight = wizard.view.height();

    // The opening fails: the success step offers Open with the same credential.
    wizard.recording.mountFailure = std::make_exception_ptr(PlatformError::posix(EBUSY));
    press(Qt::Key_Return);
    ASSERT_TRUE(wizard.idle());
    ASSERT_EQ(wizard.model.step(), WizardStep::success);
    ASSERT_EQ(wizard.recording.count("create"), 1u);
    // The failed mount is the last call, so the creation is the one before it. It is read before
    // the next Return adds another call.
    const testing::HiddenHookCall& created = wizard.recording.calls[wizard.recording.calls.size() - 2];
    EXPECT_EQ(created.passwords, (std::vector<std::string>{"main-pass", "hidden-pass"}));
    EXPECT_EQ(created.size, 300 * StorageHiddenCreationModel::kMiB);
    EXPECT_NE(shownLabel(wizard.view, "Hidden volume created"), nullptr);
    EXPECT_EQ(wizard.model.newPassword(), "");
    EXPECT_EQ(wizard.model.repeatedPassword(), "");
    EXPECT_NE(shownLabel(wizard.view, QString::fromStdString(userFacingErrorText(PlatformError::posix(EBUSY)))),
              nullptr);
    EXPECT_EQ(focused(), wizard.view.defaultButton());
    EXPECT_EQ(wizard.view.defaultButton()->text(), "Open");
    EXPECT_TRUE(testing::hasMoreThanOneColour(wizard.screenshot("hidden-creation-success")));
    // The window is as tall as the step it shows.
    EXPECT_LT(wizard.view.height(), passwordHeight);

    // With the failure cleared, Open runs the mount again with the kept credential: two mounts in
    // all, and the wizard ends once.
    wizard.recording.mountFailure = nullptr;
    press(Qt::Key_Return);
    ASSERT_TRUE(wizard.idle());
    EXPECT_EQ(wizard.recording.count("mount"), 2u);
    EXPECT_EQ(wizard.recording.calls.back().passwords, std::vector<std::string>{"hidden-pass"});
    EXPECT_EQ(wizard.finished, 1);
}

TEST(StorageHiddenCreationView, TheFooterFollowsTheStep) {
    // What the footer shows at one moment. An empty primary means that the default button is
    // hidden, not that its text is empty.
    struct Shown {
        bool back;
        QString close;
        std::optional<QString> primary;
    };
    auto footer = [](WizardWindow& wizard) {
        const StorageHiddenCreationView& view = wizard.view;
        return Shown{wizardShows(view.backButton()), view.closeButton()->text(),
                     wizardShows(view.defaultButton()) ? std::optional(view.defaultButton()->text()) : std::nullopt};
    };
    auto expectFooter = [&](WizardWindow& wizard, const Shown& wanted, const char* where) {
        const Shown shown = footer(wizard);
        EXPECT_EQ(shown.back, wanted.back) << where;
        EXPECT_EQ(shown.close, wanted.close) << where;
        EXPECT_EQ(shown.primary, wanted.primary) << where;
    };

    WizardWindow wizard;
    expectFooter(wizard, {false, "Cancel", "Continue"}, "main");
    // Which of the two buttons stands on the left depends on the platform, so the expected order
    // comes from a helper and not from a fixed list.
    EXPECT_EQ(testing::titlesLeftToRight(wizard.view, {wizard.view.closeButton(), wizard.view.defaultButton()}),
              testing::platformCancelConfirmTitles("Cancel", "Continue"));
    wizard.toSettings();
    expectFooter(wizard, {true, "Cancel", "Continue"}, "settings");
    // Back to the main step puts the focus in its password field.
    wizard.view.backButton()->click();
    EXPECT_EQ(wizard.model.step(), WizardStep::main);
    EXPECT_EQ(focused(), wizard.view.mainPasswordField());
    wizard.toPassword();
    expectFooter(wizard, {true, "Cancel", "Create"}, "password");
    EXPECT_FALSE(wizard.view.defaultButton()->isEnabled());

    // Without a kept credential the success step shows Done alone; Done ends the wizard.
    wizard.view.backButton()->click();
    press(Qt::Key_Tab);  // the file system
    press(Qt::Key_Tab);  // "Mount now"
    // Guards the Space below: with another tab order it would toggle or press some other control.
    ASSERT_EQ(spokenName(focused()), "Mount now");
    // The box starts out ticked, so one Space clears it. The wizard then has no credential to open
    // after the creation, which is what hides the default button on the last step.
    press(Qt::Key_Space);
    ASSERT_FALSE(wizard.model.mountNow());
    wizard.view.defaultButton()->click();
    // Fills the model directly, as typing is covered by the test above. The acknowledgement and
    // two equal passwords together enable Create.
    wizard.model.setHasAcknowledgedHiddenDataRisk(true);
    wizard.model.setNewPassword("hidden-pass");
    wizard.model.setRepeatedPassword("hidden-pass");
    // Has to be set before the click, or the creation could finish before the working state is
    // looked at.
    wizard.recording.holding = true;
    wizard.view.defaultButton()->click();
    ASSERT_TRUE(wizard.model.isWorking());
    // A creation cannot be interrupted: Cancel is disabled and Escape does nothing.
    EXPECT_FALSE(wizard.view.closeButton()->isEnabled());
    EXPECT_FALSE(wizard.view.backButton()->isEnabled());
    EXPECT_NE(shownLabel(wizard.view, "Creating and formatting hidden volume…"), nullptr);
    // Sent to the view itself, because the control that had the focus may be disabled while the
    // creation runs.
    QTest::keyClick(&wizard.view, Qt::Key_Escape);
    EXPECT_TRUE(wizard.model.isWorking());
    wizard.release();
    ASSERT_EQ(wizard.model.step(), WizardStep::success);
    expectFooter(wizard, {false, "Done", std::nullopt}, "success without a credential");
    EXPECT_EQ(focused(), wizard.view.closeButton());
    // Return leaves the count at 0 even though the button reading Done has the focus; it is Escape
    // that ends the wizard here.
    press(Qt::Key_Return);
    EXPECT_EQ(wizard.finished, 0);
    press(Qt::Key_Escape);
    EXPECT_EQ(wizard.finished, 1);
}

TEST(StorageHiddenCreationView, TheLegacyWarningFollowsTheTypedSizeAndTheFileSystem) {
    // One case: the chosen file system, the text typed as the size, and whether the warning is
    // expected. With the automatic choice 14 and 18 lie just outside the warned sizes 15 to 17.
    // "+16" is read as 16, while " 16" with its leading space gives no warning, and neither do the
    // explicit file systems.
    struct Row {
        TVCNativeFileSystem fileSystem;
        QString typed;
        bool warned;
    };
    const Row rows[] = {
        {TVCNativeFileSystem::automatic, "15", true},   {TVCNativeFileSystem::automatic, "16", true},
        {TVCNativeFileSystem::automatic, "17", true},   {TVCNativeFileSystem::automatic, "+16", true},
        {TVCNativeFileSystem::automatic, "14", false},  {TVCNativeFileSystem::automatic, "18", false},
        {TVCNativeFileSystem::automatic, "abc", false}, {TVCNativeFileSystem::automatic, " 16", false},
        {TVCNativeFileSystem::automatic, "", false},    {TVCNativeFileSystem::fat, "16", false},
        {TVCNativeFileSystem::exfat, "+16", false},
    };
    const QString warning =
        "The legacy formatter does not support this size boundary. Choose less than 15 MiB or more than 17 MiB.";
    WizardWindow wizard;
    // The recorder's usual range starts at 100 MiB, which would put every size in the table below
    // the minimum. The range has to be set before toSettings(), whose inspection hands it to the
    // model.
    wizard.recording.info.minimumSize = 10 * StorageHiddenCreationModel::kMiB;
    wizard.recording.info.maximumSize = 40 * StorageHiddenCreationModel::kMiB;
    wizard.toSettings();
    QComboBox* fileSystems = nullptr;
    for (QComboBox* box : wizard.view.findChildren<QComboBox*>())
        if (box->accessibleName() == "File system") fileSystems = box;
    ASSERT_NE(fileSystems, nullptr);
    for (const Row& row : rows) {
        // The file system is chosen from the keyboard: the picker's rows in order.
        fileSystems->setFocus();
        // Each row's file system has to be one the picker offers: findData gives -1 for any other,
        // an index that Key_Up cannot reach.
        const int wanted = fileSystems->findData(int(row.fileSystem));
        while (fileSystems->currentIndex() > wanted) press(Qt::Key_Up);
        while (fileSystems->currentIndex() < wanted) press(Qt::Key_Down);
        ASSERT_EQ(wizard.model.fileSystem(), row.fileSystem);
        wizard.view.sizeField()->setFocus();
        retype(row.typed);
        ASSERT_EQ(wizard.model.sizeMiB(), row.typed.toStdString());
        // The label is looked up by its full text and must be shown, so a warning that exists but
        // is hidden counts as absent.
        EXPECT_EQ(shownLabel(wizard.view, warning) != nullptr, row.warned) << row.typed.toStdString();
        // The warning informs; Continue follows the size rule alone.
        EXPECT_EQ(wizard.view.defaultButton()->isEnabled(), wizard.model.canContinueToPassword());
        // Takes one picture only: the exfat row has the same text but no warning, so the second
        // condition leaves it out.
        if (row.typed == "+16" && row.warned) {
            EXPECT_TRUE(testing::hasMoreThanOneColour(wizard.screenshot("hidden-creation-legacy")));
        }
    }
}

// The wizard has three key lists, for the main volume, the protected one and the new one, and a
// single editor callback serves them all. Each opening is followed by an apply, and the test
// checks that the entries land in the list whose button was clicked and in no other.
TEST(StorageHiddenCreationView, TheKeyFileEditorEditsTheListItWasOpenedFor) {
    WizardWindow wizard;
    const StorageKeyFileSelection one = wizard.keyFile("one.key");
    const StorageKeyFileSelection two = wizard.keyFile("two.key");

    shownButton(wizard.view, "Key Files (0)…")->click();
    ASSERT_EQ(wizard.editorStarts, std::vector<size_t>{0});
    // Plays the user accepting the editor's list. The function belongs to the latest opening, so
    // it has to be called before another editor is opened.
    wizard.editorApply({one, two});
    EXPECT_EQ(wizard.model.mainKeys().size(), 2u);
    EXPECT_TRUE(wizard.model.newKeys().empty());
    EXPECT_NE(shownButton(wizard.view, "Key Files (2)…"), nullptr);
    wizard.toSettings();

    shownButton(wizard.view, "Protect Existing Hidden Volume…")->click();
    StorageHiddenProtectionSheet* sheet = wizard.view.protectionSheet();
    ASSERT_NE(sheet, nullptr);
    shownButton(*sheet, "Key Files (0)…")->click();
    wizard.editorApply({one});
    EXPECT_EQ(wizard.model.protectKeys().size(), 1u);
    EXPECT_NE(shownButton(*sheet, "Key Files (1)…"), nullptr);
    // Cancelling drops what was entered in the sheet, including the key file applied a moment ago.
    sheet->cancelButton()->click();
    EXPECT_EQ(wizard.view.protectionSheet(), nullptr);
    EXPECT_TRUE(wizard.model.protectKeys().empty());

    wizard.view.defaultButton()->click();
    ASSERT_EQ(wizard.model.step(), WizardStep::password);
    shownButton(wizard.view, "Key Files (0)…")->click();
    wizard.editorApply({two});
    EXPECT_EQ(wizard.model.newKeys().size(), 1u);
    // This list held two entries before the main step was passed; they must not linger or move
    // into the new volume's list.
    EXPECT_TRUE(wizard.model.mainKeys().empty());
    EXPECT_TRUE(wizard.model.protectKeys().empty());
    // Every opening started with zero entries, since each list was still empty at the time; the
    // two main keys were not carried over.
    EXPECT_EQ(wizard.editorStarts, (std::vector<size_t>{0, 0, 0}));

    // A chosen certificate shows its name, its advice and Remove.
    const StorageKeyFileSelection certificate = wizard.keyFile("part.cer");
    // Takes the place of the file dialog and answers at once with the prepared selection. It
    // refers to the local certificate, so the panel may only be opened while this test body runs.
    wizard.model.openPanel = [&](std::string, std::vector<std::string>, auto completion) {
        StorageHiddenCreationModel::PanelAnswer answer;
        answer.selection = certificate;
        completion(std::move(answer));
    };
    shownButton(wizard.view, "Public Certificate (DER)…")->click();
    EXPECT_NE(shownLabel(wizard.view, "part.cer"), nullptr);
    EXPECT_NE(shownLabel(wizard.view,
                         "Use a different certificate for each volume in this container. Reusing a "
                         "certificate here may open another volume."),
              nullptr);
    QPushButton* remove = shownButton(wizard.view, "Remove");
    ASSERT_NE(remove, nullptr);
    // The spoken name says what is removed, which the short button text leaves open.
    EXPECT_EQ(spokenName(remove), "Remove public certificate");
    remove->click();
    EXPECT_FALSE(wizard.model.newCertificate());
    EXPECT_EQ(shownLabel(wizard.view, "part.cer"), nullptr);
}

TEST(StorageHiddenCreationView, TheProtectionSheetChecksOneAccessMethodAndHoldsWhileChecking) {
    WizardWindow wizard;
    wizard.toSettings();
    shownButton(wizard.view, "Protect Existing Hidden Volume…")->click();
    StorageHiddenProtectionSheet* sheet = wizard.view.protectionSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    sheet->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
    // The new window's focus arrives in its own events, after it turned active.
    EXPECT_TRUE(testing::pumpEventsUntil([&] { return focused() == sheet->passwordField(); }))
        << (focused() ? spokenName(focused()) : std::string("nothing focused"));
    EXPECT_FALSE(sheet->protectButton()->isEnabled());
    EXPECT_EQ(testing::titlesLeftToRight(*sheet, {sheet->cancelButton(), sheet->protectButton()}),
              testing::platformCancelConfirmTitles("Cancel", "Protect"));
    // Protect is missing from the round because it is disabled while the password is empty.
    EXPECT_EQ(wizard.tabRound(), (std::vector<std::string>{"Existing hidden volume password", "Key Files (0)…",
                                                           "Private Key (PKCS#12)…", "Cancel"}));
    sheet->passwordField()->setFocus();
    typeText("old-hidden");
    EXPECT_TRUE(testing::hasMoreThanOneColour(testing::saveWindowScreenshot(*sheet, "hidden-creation-protection")));

    // While the check runs the sheet stays: closing it is refused, its Cancel cancels.
    wizard.recording.holding = true;
    press(Qt::Key_Return);
    ASSERT_TRUE(wizard.model.isWorking());
    // The first call was the main step's inspection and the second is this check. Its passwords
    // can be read only once it has arrived, which may be later than the moment the model starts
    // working.
    ASSERT_TRUE(wizard.callsMade(2));
    EXPECT_EQ(wizard.recording.calls.back().passwords, (std::vector<std::string>{"main-pass", "old-hidden"}));
    EXPECT_FALSE(sheet->passwordField()->isEnabled());
    sheet->close();
    EXPECT_EQ(wizard.view.protectionSheet(), sheet);
    EXPECT_TRUE(wizardShows(sheet));
    // Escape asks the check to stop but does not close the sheet; that happens when the held call
    // returns.
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_TRUE(wizard.model.isCancelling());
    EXPECT_FALSE(sheet->cancelButton()->isEnabled());
    wizard.release();
    // Lets the closing of the sheet run its course. The old pointer must not be used from here on,
    // so the view is asked again.
    QCoreApplication::processEvents();
    EXPECT_EQ(wizard.view.protectionSheet(), nullptr);
    EXPECT_EQ(wizard.model.protectedCount(), 0);
    // Cancelling the check ends only the sheet; the wizard itself stays open and nothing was added
    // to the protected entries.
    EXPECT_EQ(wizard.finished, 0);

    // An accepted entry closes the sheet and shows the new range and the count.
    wizard.recording.info.maximumSize = 600 * StorageHiddenCreationModel::kMiB;
    shownButton(wizard.view, "Protect Existing Hidden Volume…")->click();
    sheet = wizard.view.protectionSheet();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    sheet->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
    sheet->passwordField()->setFocus();
    typeText("old-hidden");
    press(Qt::Key_Return);
    ASSERT_TRUE(wizard.idle());
    QCoreApplication::processEvents();
    EXPECT_EQ(wizard.view.protectionSheet(), nullptr);
    EXPECT_EQ(wizard.model.protectedCount(), 1);
    EXPECT_NE(shownLabel(wizard.view, "Protection entries: 1"), nullptr);
    EXPECT_NE(shownLabel(wizard.view, "Available range: 100–600 MiB"), nullptr);
}

TEST(StorageHiddenCreationView, EscapeCancelsAsTheOperationAllows) {
    // Idle: the credentials go and the wizard ends.
    {
        // The inner scope destroys this window before the next one opens, so the two never compete
        // for the focus.
        WizardWindow wizard;
        typeText("main-pass");
        press(Qt::Key_Escape);
        EXPECT_EQ(wizard.finished, 1);
        EXPECT_EQ(wizard.model.mainPassword(), "");
    }
    // During the free-space calculation: once, then the wizard ends when it stops.
    WizardWindow wizard;
    // Keeps the calculation pending, so that Escape meets it in progress.
    wizard.recording.holding = true;
    typeText("main-pass");
    press(Qt::Key_Return);
    ASSERT_TRUE(wizard.model.isWorking());
    EXPECT_NE(shownLabel(wizard.view, "Calculating free space…"), nullptr);
    EXPECT_TRUE(wizard.view.closeButton()->isEnabled());
    // The wizard does not end at once: it only turns to cancelling and disables its close button,
    // so that a second request cannot follow.
    QTest::keyClick(&wizard.view, Qt::Key_Escape);
    EXPECT_TRUE(wizard.model.isCancelling());
    EXPECT_NE(shownLabel(wizard.view, "Cancelling…"), nullptr);
    EXPECT_FALSE(wizard.view.closeButton()->isEnabled());
    EXPECT_FALSE(wizard.view.mainPasswordField()->isEnabled());
    wizard.release();
    EXPECT_EQ(wizard.finished, 1);
    // The released calculation would otherwise lead to the settings; after a cancel its result
    // must not move the wizard on.
    EXPECT_EQ(wizard.model.step(), WizardStep::main);
}

TEST(StorageHiddenCreationView, EveryControlHasANameAndTabWalksEachStepInOrder) {
    WizardWindow wizard;
    // Lists the class names of the shown controls that Tab can reach but that have no spoken name.
    // Hidden ones are left out, so the check is repeated on each step.
    auto unnamedShown = [](const QWidget& within) {
        std::vector<std::string> unnamed;
        for (QWidget* widget : within.findChildren<QWidget*>()) {
            // Tests one bit: StrongFocus (11) and WheelFocus (15) contain TabFocus (1), while
            // ClickFocus (2) does not.
            const bool control = widget->focusPolicy() & Qt::TabFocus;
            if (control && wizardShows(widget) && spokenName(widget).empty())
                unnamed.push_back(widget->metaObject()->className());
        }
        return unnamed;
    };
    EXPECT_TRUE(unnamedShown(wizard.view).empty());
    // Continue is disabled without a password, so Tab does not stop at it.
    EXPECT_EQ(wizard.tabRound(), (std::vector<std::string>{"Main volume password", "Key Files (0)…", "Cancel"}));
    wizard.toSettings();
    EXPECT_TRUE(unnamedShown(wizard.view).empty());
    std::vector<std::string> settingsRound{"Hidden volume size", "File system", "Mount now",
                                           "Protect Existing Hidden Volume…", "Back"};
    // Both buttons are enabled on this step, so their order in the round follows the platform's.
    for (const std::string& title : testing::platformCancelConfirmTitles("Cancel", "Continue"))
        settingsRound.push_back(title);
    EXPECT_EQ(wizard.tabRound(), settingsRound);
    // The round before it ended where it began, in the size field, and Return there continues to
    // the next step.
    press(Qt::Key_Return);
    ASSERT_EQ(wizard.model.step(), WizardStep::password);
    EXPECT_TRUE(unnamedShown(wizard.view).empty());
    // Create is still disabled, so only Cancel appears and the platform's order plays no part. The
    // round starts at the first password field, and the confirmation box stands before that field,
    // so it comes last.
    EXPECT_EQ(wizard.tabRound(),
              (std::vector<std::string>{"New hidden volume password", "Repeat password", "Key Files (0)…",
                                        "Public Certificate (DER)…", "Back", "Cancel",
                                        "I understand that later writes to the main volume can destroy hidden data."}));
    // The warning's wrapped text toggles the box beside it.
    QLabel* acknowledgement =
        shownLabel(wizard.view, "I understand that later writes to the main volume can destroy hidden data.");
    ASSERT_NE(acknowledgement, nullptr);
    // Without a position the click lands in the middle of the label, away from the box itself.
    QTest::mouseClick(acknowledgement, Qt::LeftButton);
    EXPECT_TRUE(wizard.model.hasAcknowledgedHiddenDataRisk());
}

TEST(StorageHiddenCreationView, AnItemWithoutAURLShowsItsLastKnownPath) {
    SavedStorageItem item = testing::passwordSheetItem("/srv/storages/a/very/long/folder/name/Old Work.tvc");
    // Leaves the item with only its stored path, from which both the shown name and the path have
    // to come.
    item.url.reset();
    WizardWindow wizard(item);
    EXPECT_NE(shownLabel(wizard.view, "Old Work.tvc"), nullptr);
    // Found by type, and exactly one is expected. Its text() holds the whole path, however much of
    // it fits on the screen, and the tooltip repeats it.
    std::vector<const MiddleElidedLabel*> paths;
    for (const QWidget* widget : wizard.view.findChildren<QWidget*>())
        if (const auto* path = dynamic_cast<const MiddleElidedLabel*>(widget)) paths.push_back(path);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths.front()->text(), "/srv/storages/a/very/long/folder/name/Old Work.tvc");
    EXPECT_EQ(paths.front()->toolTip(), paths.front()->text());
    // Without a URL there is nothing to calculate.
    typeText("main-pass");
    // A typed password is normally enough to enable Continue, so the missing URL is what keeps it
    // disabled.
    EXPECT_FALSE(wizard.view.defaultButton()->isEnabled());
}

}  // namespace
}  // namespace tessarine
