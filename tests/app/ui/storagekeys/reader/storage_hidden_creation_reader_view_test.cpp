/*
 * Drives the hidden-part creation sheet in the read-only edition as a user would, by typing the
 * main password and pressing Return. The container path names no file, so reaching the file system
 * would give a different message from the expected one. After the model goes idle, the test looks
 * for the edition's text among the visible labels and checks that step, password and focus are
 * unchanged.
 */
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include "app/ui/dialogs/password_field.h"
#include "app/ui/storagekeys/live_storage_hidden_creation_hooks.h"
#include "app/ui/storagekeys/storage_hidden_creation_operations.h"
#include "app/ui/storagekeys/storage_hidden_creation_view.h"
#include "tests/app/ui/storagekeys/storage_password_test_support.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/window_screenshot.h"

namespace tessarine {
namespace {

// In the read-only edition a person typing the main password and pressing
// Return sees the edition's text under the step, with the password kept.
TEST(StorageHiddenCreationReaderView, ReturnOnTheMainStepShowsTheEditionText) {
    testing::FakeManager manager;
    StorageHiddenCreationModel model(testing::passwordSheetItem(manager.folder.path() + "/absent.tvc"),
                                     *manager.manager, std::make_shared<LiveStorageHiddenCreationHooks>());
    // The view works on the model by reference and is declared after it, so it is destroyed first.
    StorageHiddenCreationView view(model, {});
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    QTest::keyClicks(view.mainPasswordField(), "main-pass");
    QTest::keyClick(view.mainPasswordField(), Qt::Key_Return);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Pumps events until the model is idle or ten seconds have passed; the assertion after the
    // loop turns a timeout into a failure instead of a hang.
    while (model.isWorking() && std::chrono::steady_clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    ASSERT_FALSE(model.isWorking());
    QCoreApplication::processEvents();

    const QString edition =
        "This edition opens storages read-only. Creating or modifying storage contents and headers is unavailable.";
    bool shown = false;
    // A label may hold the text while hidden, so visibility within the view is required as well.
    for (const QLabel* label : view.findChildren<QLabel*>())
        shown |= label->text() == edition && label->isVisibleTo(&view);
    EXPECT_TRUE(shown);
    EXPECT_EQ(model.step(), StorageHiddenCreationModel::Step::main);
    EXPECT_EQ(view.mainPasswordField()->text(), "main-pass");
    // Focus has to be back in the field so that the user can type again at once.
    EXPECT_EQ(QApplication::focusWidget(), view.mainPasswordField());
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(testing::hasMoreThanOneColour(testing::saveWindowScreenshot(view, "hidden-creation-reader-edition")));
}

}  // namespace
}  // namespace tessarine
