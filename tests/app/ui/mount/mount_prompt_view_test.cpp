/*
 * Checks the prompt's widgets in the edition that opens storages read-only: the note and locked
 * toggle of a local storage, the controls a cloud prompt leaves out, and Escape as a way to
 * cancel. Keys go through the ViewFixture to the focused widget, and the results are read from
 * both the view and the model. Window size depends on the event loop and is waited for, while the
 * other states are read directly.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include <chrono>
#include <thread>

#include "app/ui/dialogs/content_fitting_dialog.h"
#include "tests/app/ui/mount/mount_prompt_view_fixture.h"
#include "tests/support/window_screenshot.h"

namespace tessarine {
namespace {

using testing::ViewFixture;

TEST(MountPromptView, TheReaderEditionShowsItsNoteAndForcesReadOnly) {
    ViewFixture shown;
    MountPromptView& view = *shown.view;
    EXPECT_TRUE(view.editionNote().isVisible());
    EXPECT_EQ(view.editionNote().text(),
              QStringLiteral("This edition opens local storages read-only. SMB storage access is unavailable."));
    EXPECT_TRUE(view.readOnlyToggle().isChecked());
    EXPECT_FALSE(view.readOnlyToggle().isEnabled());
    ASSERT_NE(view.keyFilesButton(), nullptr) << "X.TVC is a container in any case";
    EXPECT_EQ(view.keyFilesButton()->text(), QStringLiteral("Key Files (0)…"));
    EXPECT_FALSE(view.hiddenDataWarning().isVisible());
    EXPECT_EQ(view.rememberToggle().text().toStdString(), "Remember this password in my keyring");
    EXPECT_EQ(view.width(), MountPromptView::kWidth);
    const QScreen* screen = view.dialog().screen();
    // A missing screen is passed on as an empty optional, so the limit is computed in that case
    // too. The dialog takes the smaller of its content's height and this limit: content of 900
    // under a limit of 700 gives 700.
    const int maximum = ContentFittingDialog::maximumHeightFor(
        screen ? std::optional<int>(screen->availableGeometry().height()) : std::nullopt);
    EXPECT_EQ(view.dialog().height(), std::min(view.dialog().contentHeight(), maximum));
    // The window takes the dialog's height once the resize has gone round the
    // event loop, which a loaded machine delays.
    for (int turn = 0; turn < 500 && view.height() != view.dialog().height(); ++turn) {
        QApplication::processEvents();
        // At most 500 turns of 10 ms, so about five seconds before the comparison below reports a
        // mismatch; equal heights end the loop at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(view.height(), view.dialog().height()) << "the window is as tall as the dialog";

    // Return with Mount disabled does nothing.
    EXPECT_FALSE(view.mountButton().isEnabled());
    // No password has been typed, so Mount is disabled, and the probe count below shows that
    // Return did not reach the storage either.
    shown.key(Qt::Key_Return);
    EXPECT_FALSE(shown.model->isMounting());
    EXPECT_EQ(shown.prompt.fake.count("probe"), 0u);

    // An SMB source in this edition: the edition's text in the error line.
    shown.prompt.fake.isSMBSource.setDefaultValue(true);
    // Changing the fake's answer does not start a check, so one is run here by hand to bring the
    // refusal into the view.
    QCoro::waitFor(shown.model->checkSourceAccess());
    EXPECT_TRUE(view.errorLabel().isVisible());
    EXPECT_EQ(view.errorLabel().text(),
              QStringLiteral("Opening storages through SMB or another network filesystem is unavailable in this "
                             "edition."));
    shown.settle();
    testing::saveWindowScreenshot(view, "mount-prompt-reader-edition");
}

TEST(MountPromptView, ACloudPromptHasNoKeyControls) {
    // The controls are missing altogether, not merely hidden, so code that uses these accessors
    // has to allow for null.
    ViewFixture shown(CloudObjectLocator{CloudProviderKind::oneDrive, "a", "f", "Cloud Vault.tvc", 1, std::nullopt});
    MountPromptView& view = *shown.view;
    EXPECT_EQ(view.keyFilesButton(), nullptr);
    EXPECT_EQ(view.privateKeyButton(), nullptr);
    EXPECT_EQ(view.headerBackupToggle(), nullptr);
    EXPECT_FALSE(view.hiddenDataWarning().isVisible());
    EXPECT_TRUE(view.readOnlyToggle().isChecked());
    EXPECT_FALSE(view.readOnlyToggle().isEnabled());
    EXPECT_FALSE(view.statusLabel().isVisible()) << "no file-access check for a cloud object";
}

TEST(MountPromptView, EscapeCancelsFromThePasswordField) {
    ViewFixture escaped;
    EXPECT_EQ(escaped.view->focusWidget(), &escaped.view->passwordField());
    escaped.type(QStringLiteral("pw"));
    EXPECT_EQ(escaped.model->password(), "pw");
    // The key goes to the password field and still has to cancel the prompt. No mount is running,
    // so the model finishes within the key press and nothing needs to be pumped.
    escaped.key(Qt::Key_Escape);
    EXPECT_TRUE(escaped.model->isFinished());
    EXPECT_TRUE(escaped.prompt.manager->volumes().empty());
    EXPECT_EQ(escaped.prompt.finishes, 1);
    EXPECT_TRUE(escaped.view->passwordField().text().isEmpty()) << "the field forgets what the model forgot";
}

}  // namespace
}  // namespace tessarine
