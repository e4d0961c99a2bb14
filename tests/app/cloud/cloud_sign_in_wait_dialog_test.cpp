// The prompt that stands for the sign-in sheet while the browser is away:
// its keys, its accessible names and focus, and a screenshot over its anchor.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "app/cloud/cloud_sign_in_wait_dialog.h"
#include "tests/support/window_screenshot.h"

namespace tessarine {
namespace {

// The search goes through the anchor's children, so it finds the dialog only while it is parented
// there; null means either no dialog or no button named "cancel".
QPushButton* waitDialogCancel(QWidget& anchor) {
    auto* dialog = anchor.findChild<CloudSignInWaitDialog*>();
    return dialog ? dialog->findChild<QPushButton*>(QStringLiteral("cancel")) : nullptr;
}

TEST(CloudSignInWaitDialog, EscapeAndReturnOnCancelCancel) {
    // Each key gets a fresh anchor and dialog, since the first key press already closes the one it
    // is sent to.
    for (const Qt::Key key : {Qt::Key_Escape, Qt::Key_Return}) {
        QWidget anchor;
        anchor.resize(480, 320);
        anchor.show();
        int cancelled = 0;
        std::unique_ptr<QObject> shown =
            showCloudSignInWaitDialog(&anchor, CloudProviderKind::oneDrive, [&cancelled] { ++cancelled; });
        QPushButton* cancel = waitDialogCancel(anchor);
        ASSERT_NE(cancel, nullptr);
        auto* dialog = anchor.findChild<CloudSignInWaitDialog*>();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
        dialog->activateWindow();
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
        EXPECT_EQ(dialog->focusWidget(), cancel);
        EXPECT_EQ(cancel->accessibleName(), "Cancel");
        EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("message"))->accessibleName(),
                  "Continue signing in to OneDrive in your browser.");
        // The key goes to the button, not the dialog: a push button does not handle Escape, so
        // that key has to travel up to its parent.
        QTest::keyClick(cancel, key);
        EXPECT_EQ(cancelled, 1) << key;
        EXPECT_FALSE(dialog->isVisible());
        shown.reset();
        // findChild would still return a dialog that was merely hidden or queued for deletion, so
        // null here means the reset took it away at once.
        EXPECT_EQ(anchor.findChild<CloudSignInWaitDialog*>(), nullptr);
    }
}

TEST(CloudSignInWaitDialog, ReleasedWithoutCancelAndAfterItsAnchor) {
    int cancelled = 0;
    // Declared outside the block so that it outlives the anchor and is released second.
    std::unique_ptr<QObject> shown;
    {
        QWidget anchor;
        anchor.show();
        shown = showCloudSignInWaitDialog(&anchor, CloudProviderKind::box, [&cancelled] { ++cancelled; });
    }
    shown.reset();  // the anchor took the dialog down first
    EXPECT_EQ(cancelled, 0);
}

TEST(CloudSignInWaitDialog, ScreenshotOverItsAnchor) {
    QWidget anchor;
    anchor.setWindowTitle(QStringLiteral("Tessarine Mount"));
    anchor.resize(560, 360);
    anchor.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&anchor));
    std::unique_ptr<QObject> shown = showCloudSignInWaitDialog(&anchor, CloudProviderKind::dropbox, [] {});
    auto* dialog = anchor.findChild<CloudSignInWaitDialog*>();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    const QImage picture = testing::saveScreenAreaScreenshot({&anchor, dialog}, "cloud-sign-in-wait-dialog");
    // A picture of a single colour would mean that nothing was drawn.
    EXPECT_TRUE(testing::hasMoreThanOneColour(picture));
}

}  // namespace
}  // namespace tessarine
