/*
 * Drives the mount prompt view with key presses, clicks and settings signals and compares its
 * widgets with the model behind them, in a build where a local storage may be opened for writing.
 * Each test builds a ViewFixture, which waits for the opening source check to end before the test
 * goes on. Errors, panel answers and alert responses are queued in the fakes before the key or
 * click that uses them up. A mount spreads over several turns of the event loop, so the tests pump
 * it until the model reaches a state and only then look at the results.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <fstream>

#include "app/runtime/error_texts.h"
#include "app/ui/dialogs/key_files_editor.h"
#include "app/volumes/mount_error.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/interface/errors/tvc_sector_failure.h"
#include "tests/app/ui/mount/mount_prompt_view_fixture.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/window_screenshot.h"

namespace tessarine {
namespace {

using testing::ViewFixture;

// A widget without an accessibility interface yields an empty name, so it fails the caller's check
// just as an unnamed control does.
QString accessibleName(QWidget* widget) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible ? accessible->text(QAccessible::Name) : QString();
}

TEST(MountPromptViewFull, TabReachesEveryControlInOrderAndEachIsNamed) {
    ViewFixture shown("/srv/storages/Team Files.tvc");
    MountPromptView& view = *shown.view;
    shown.type(QStringLiteral("pw"));
    // Qt's Tab key passes over disabled widgets, so a typed password has to enable Mount before
    // the walk, or the last control could not be reached.
    ASSERT_TRUE(view.mountButton().isEnabled());
    EXPECT_TRUE(view.hiddenDataWarning().isVisible()) << "read-write on a container";
    shown.settle();
    testing::saveWindowScreenshot(view, "mount-prompt-idle");

    // The entries without an ampersand come from accessors that return pointers, because those
    // controls are absent from a cloud prompt.
    const std::vector<QWidget*> expected{&view.passwordField(),   &view.readOnlyToggle(),    view.keyFilesButton(),
                                         view.privateKeyButton(), view.headerBackupToggle(), &view.rememberToggle(),
                                         &view.cancelButton(),    &view.mountButton()};
    std::vector<QWidget*> reached{view.focusWidget()};
    // The starting focus is already in the list, so eight expected controls mean eight Tab presses
    // and nine entries: indexes 0 to 7 are the controls, and index 8 has to be the password field
    // again.
    for (size_t step = 1; step < expected.size() + 1; ++step) {
        shown.key(Qt::Key_Tab);
        reached.push_back(view.focusWidget());
    }
    ASSERT_EQ(reached.size(), expected.size() + 1);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(reached[i], expected[i]) << i;
        EXPECT_FALSE(accessibleName(expected[i]).isEmpty()) << i;
    }
    EXPECT_EQ(reached.back(), &view.passwordField()) << "the order wraps around";

    // Space on the read-only toggle changes the model and starts a check.
    view.readOnlyToggle().setFocus();
    shown.key(Qt::Key_Space, QStringLiteral(" "));
    EXPECT_TRUE(shown.model->readOnly());
    EXPECT_TRUE(view.readOnlyToggle().isChecked());
    EXPECT_FALSE(view.hiddenDataWarning().isVisible());
    ASSERT_TRUE(testing::pumpUntil([&] { return !shown.model->isCheckingSource(); }));
    shown.key(Qt::Key_Space, QStringLiteral(" "));
    EXPECT_FALSE(shown.model->readOnly());
}

TEST(MountPromptViewFull, AWrongPasswordShowsItsLineAndNTFSOffersTheReadOnlyWay) {
    ViewFixture shown("/srv/storages/Team Files.tvc");
    MountPromptView& view = *shown.view;
    shown.type(QStringLiteral("wrong"));
    shown.prompt.fake.verifyPassword.pushError(StorageError::invalidPassword());
    shown.key(Qt::Key_Return);
    ASSERT_TRUE(testing::pumpUntil([&] { return !shown.model->isMounting(); }));
    EXPECT_TRUE(view.errorLabel().isVisible());
    // The error names the storage by its file name without the extension, "Team Files" for "Team
    // Files.tvc".
    EXPECT_EQ(view.errorLabel().text().toStdString(), storageOpenErrorText(MountError::invalidPassword("Team Files")));
    EXPECT_EQ(view.passwordField().text(), QStringLiteral("wrong")) << "the password stays typed";
    EXPECT_EQ(view.focusWidget(), &view.passwordField()) << "retyping goes to the password";
    EXPECT_EQ(view.passwordField().selectedText(), QStringLiteral("wrong")) << "and replaces it";
    shown.settle();
    testing::saveWindowScreenshot(view, "mount-prompt-error-line");

    // The NTFS journal refuses writing: the alert, then "Open Read-Only".
    shown.alerts->responses = {kAlertFirstButtonResponse};
    // The field still holds "wrong", but the fake judges by its queued errors and not by the text,
    // so the second attempt meets this failure instead. The alert's response is queued as well,
    // because the refusal, the alert and the read-only attempt all happen within the one wait
    // below.
    shown.prompt.fake.verifyPassword.pushError(TVCSectorFailure(TVMTVCResult{6, 1}));
    view.passwordField().setFocus();
    shown.key(Qt::Key_Return);
    // The refused attempt does not finish the prompt; the read-only mount that follows the alert
    // does, so isFinished marks the end of the whole sequence.
    ASSERT_TRUE(testing::pumpUntil([&] { return shown.model->isFinished(); }));
    ASSERT_EQ(shown.alerts->shown.size(), 1u);
    const AlertContent& alert = shown.alerts->shown[0];
    EXPECT_EQ(alert.message, QStringLiteral("NTFS cannot be opened for writing"));
    EXPECT_TRUE(alert.informativeText.contains(QStringLiteral("retry on Linux")));
    EXPECT_EQ(alert.buttons.at(0).title, QStringLiteral("Open Read-Only"));
    ASSERT_EQ(shown.prompt.manager->volumes().size(), 1u);
    EXPECT_TRUE(shown.prompt.manager->volumes()[0].readOnly);
    EXPECT_FALSE(shown.model->showsNTFSRecovery());
}

TEST(MountPromptViewFull, TypingThePasswordAndReturnMounts) {
    ViewFixture shown("/srv/storages/Team Files.tvc");
    EXPECT_EQ(shown.view->focusWidget(), &shown.view->passwordField());
    shown.type(QStringLiteral("pw"));
    EXPECT_EQ(shown.model->password(), "pw");
    shown.key(Qt::Key_Return);
    // Waiting for the mount to end, and not for isFinished, lets a failed mount stop at the next
    // line with its error text instead of using up the wait.
    ASSERT_TRUE(testing::pumpUntil([&] { return !shown.model->isMounting(); }));
    ASSERT_TRUE(shown.model->isFinished()) << shown.model->errorMessage().value_or("");
    EXPECT_EQ(shown.prompt.manager->volumes().size(), 1u);
    EXPECT_EQ(shown.prompt.events, std::vector<std::string>{"Storage mounted"});
    EXPECT_TRUE(shown.view->passwordField().text().isEmpty()) << "the field forgets what the model forgot";
}

TEST(MountPromptViewFull, TheKeyFilesSheetAppliesItsListAndTurnsRememberOff) {
    testing::TemporaryFolder keys;
    const std::string key = keys.file("one.key");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the editor gets to read it.
    std::ofstream(key) << "key";
    ViewFixture shown("/srv/storages/Team Files.tvc");
    MountPromptView& view = *shown.view;
    // Remember is turned on first, so that finding it off at the end shows that the key file
    // cleared it.
    view.rememberToggle().click();
    EXPECT_TRUE(shown.model->remember());

    view.keyFilesButton()->click();
    EXPECT_TRUE(shown.model->isChoosingKeyFiles());
    KeyFilesEditor* editor = view.keyFilesEditor();
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(editor->isVisible());
    bool ended = false;
    // Adding files goes on after addFiles returns. Confirming before the batch has ended could
    // apply a list that still lacks the key.
    QObject::connect(editor, &KeyFilesEditor::batchEnded, [&] { ended = true; });
    shown.prompt.panels->answers.push_back({key});
    editor->addFiles();
    ASSERT_TRUE(testing::pumpUntil([&] { return ended; }));
    editor->confirm();
    // The sheet may be destroyed once the view lets go of it, so the editor pointer must not be
    // used after this wait; the remaining checks ask the view and the model.
    ASSERT_TRUE(testing::pumpUntil([&] { return view.keyFilesEditor() == nullptr; }));
    EXPECT_FALSE(shown.model->isChoosingKeyFiles());
    ASSERT_EQ(shown.model->keyFiles().size(), 1u);
    EXPECT_EQ(shown.model->keyFiles()[0].url, key);
    EXPECT_EQ(view.keyFilesButton()->text(), QStringLiteral("Key Files (1)…"));
    EXPECT_FALSE(shown.model->remember());
    EXPECT_FALSE(view.rememberToggle().isEnabled());
}

TEST(MountPromptViewFull, ASettingsChangeChecksAgainUnlessAMountRuns) {
    ViewFixture shown("/srv/storages/Team Files.tvc");
    // Whatever was asked while the view opened is already in this count, so the test compares the
    // difference and not a fixed number.
    const size_t checks = shown.prompt.fake.count("isSMBSource");
    Q_EMIT shown.defaults->changed(QStringLiteral("AllowSMBStorageWrites"));
    ASSERT_TRUE(testing::pumpUntil([&] { return !shown.model->isCheckingSource(); }));
    EXPECT_EQ(shown.prompt.fake.count("isSMBSource"), checks + 1);

    // The native route holds the mount open: a change now starts nothing.
    shown.type(QStringLiteral("pw"));
    // This error from the password step sends the mount on to the native open, which the fixture
    // replaces with a coroutine that counts its entry and then waits at the gate.
    shown.prompt.fake.verifyPassword.pushError(StorageError::fileSystemOpenFailed(4506));
    shown.key(Qt::Key_Return);
    ASSERT_TRUE(testing::pumpUntil([&] { return shown.prompt.gate.opens == 1; }));
    // Taken only once the mount stands at the gate, so questions the mount itself asked on its way
    // there are not mistaken for a new check.
    const size_t during = shown.prompt.fake.count("isSMBSource");
    Q_EMIT shown.defaults->changed(QStringLiteral("AllowSMBStorageWrites"));
    EXPECT_EQ(shown.view->statusLabel().text(), QStringLiteral("Mounting…"));
    EXPECT_FALSE(shown.view->passwordField().isEnabled());
    EXPECT_FALSE(shown.view->readOnlyToggle().isEnabled());
    EXPECT_TRUE(shown.view->cancelButton().isEnabled()) << "the native route offers cancellation";
    // The held coroutine looks at this flag on each turn and completes the mount when it finds it
    // true.
    shown.prompt.gate.open = true;
    ASSERT_TRUE(testing::pumpUntil([&] { return shown.model->isFinished(); }));
    // An unchanged count after the finish shows that the settings change was neither acted on
    // during the mount nor put off until its end.
    EXPECT_EQ(shown.prompt.fake.count("isSMBSource"), during);
}

TEST(MountPromptViewFull, TheKeyBlockBackupForcesReadOnlyUntilItIsTurnedOff) {
    ViewFixture shown("/srv/storages/Team Files.tvc");
    MountPromptView& view = *shown.view;
    ASSERT_NE(view.headerBackupToggle(), nullptr);
    EXPECT_FALSE(view.readOnlyToggle().isChecked());
    EXPECT_TRUE(view.hiddenDataWarning().isVisible());
    // Ticked here so that the backup toggle has something to clear; otherwise the unchecked state
    // below would prove nothing.
    view.rememberToggle().click();

    view.headerBackupToggle()->click();
    EXPECT_TRUE(shown.model->usesHeaderBackup());
    EXPECT_TRUE(view.readOnlyToggle().isChecked());
    EXPECT_FALSE(view.readOnlyToggle().isEnabled());
    EXPECT_FALSE(view.hiddenDataWarning().isVisible());
    EXPECT_FALSE(view.rememberToggle().isChecked());
    EXPECT_FALSE(view.rememberToggle().isEnabled());

    // Off again: the toggle shows the model's value (read-only now) and may change.
    view.headerBackupToggle()->click();
    EXPECT_FALSE(shown.model->usesHeaderBackup());
    EXPECT_TRUE(view.readOnlyToggle().isEnabled());
    // Compared with the model and not with a fixed value, because turning the backup off gives
    // back control of the toggle without restoring the earlier read-write choice.
    EXPECT_EQ(view.readOnlyToggle().isChecked(), shown.model->readOnly());
    EXPECT_TRUE(view.rememberToggle().isEnabled());
}

}  // namespace
}  // namespace tessarine
