/*
 * Checks the coordinator's alerts as built text, as dialogs that receive key events, and as
 * questions put to a presenter with queued answers. Response codes join these parts: a button
 * answers 1000 plus its position, so the third one gives 1002, and kAlertAbortResponse is an alert
 * closed without a button. The tests are tables whose rows build their own dialog or presenter,
 * which keeps one row's answer out of the next.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>

#include <vector>

#include "app/runtime/mount_texts.h"
#include "app/ui/dialogs/alert_dialog.h"
#include "app/ui/windows/coordinator_alerts.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/scripted_alert_presenter.h"
#include "tests/support/window_screenshot.h"

// The coordinator's questions as a person answers them: on screen, by
// keyboard, and the in-use question over a holder text read from a file.

namespace tessarine::testing {
namespace {

// Sends the press and the release synchronously, so any answer is already set when this returns.
// The target is picked once: a press that closes the dialog may move the focus, and the release
// must still go to the widget that took the press.
void alertsPressKey(QWidget& dialog, int key) {
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &dialog;
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

// The answer of the alert on screen to one key.
int alertsAnswer(const AlertContent& content, int key) {
    AlertDialog dialog(content);
    dialog.open();
    pumpUntil([&] { return dialog.isVisible(); });
    alertsPressKey(dialog, key);
    // A dialog still visible took no answer from the key. It gives a value different from the
    // abort answer, so an ignored key is not mistaken for a closed alert.
    return dialog.isVisible() ? kAlertAbortResponse - 1 : dialog.result();
}

TEST(CoordinatorAlerts, ReturnGivesTheDefaultAndEscapeTheCancelButton) {
    const std::string longHolder = "“M:" + std::string(200, 'x') + "” (Tessarine Mount)";
    struct Row {
        const char* label;
        AlertContent alert;
        std::vector<std::string> buttons;
        int onReturn;
        int onEscape;
    };
    // The last two numbers are the answers to Return and Escape. For "forget" they differ, 1000
    // for Forget and 1001 for Cancel; in the in-use question Cancel comes first, so both keys give
    // 1000.
    const std::vector<Row> rows = {
        {"forget", forgetSavedPasswordAlert("Work"), {"Forget", "Cancel"}, 1000, 1001},
        // A destructive button never answers Return: Cancel does.
        {"log out", cloudLogOutAlert(CloudProviderKind::googleDrive), {"Log Out", "Cancel"}, 1001, 1001},
        {"disconnect", cloudDisconnectAlert(CloudProviderKind::box), {"Disconnect", "Cancel"}, 1001, 1001},
        {"disconnect all", cloudDisconnectAlert(std::nullopt), {"Disconnect", "Cancel"}, 1001, 1001},
        {"in use",
         markedStorageAlert("Work", longHolder),
         {"Cancel", "Open Read-Only", "Open for Writing Anyway…"},
         1000,
         1000},
        {"exclusive access", exclusiveAccessAlert(), {"Cancel", "Open for Writing"}, 1000, 1000},
        {"already open", alreadyOpenReadOnlyAlert(), {"OK"}, 1000, 1000},
        {"restore", headerRestoreConfirmation(), {"Cancel", "Continue"}, 1000, 1000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<std::string> titles;
        for (const AlertButton& button : row.alert.buttons) titles.push_back(button.title.toStdString());
        EXPECT_EQ(titles, row.buttons);
        // Each key gets a fresh dialog, because an answer closes the one it was sent to.
        EXPECT_EQ(alertsAnswer(row.alert, Qt::Key_Return), row.onReturn);
        EXPECT_EQ(alertsAnswer(row.alert, Qt::Key_Escape), row.onEscape);
    }
    EXPECT_TRUE(cloudDisconnectAlert(std::nullopt).buttons[0].destructive);
    EXPECT_TRUE(cloudLogOutAlert(CloudProviderKind::box).buttons[0].destructive);
    EXPECT_EQ(cloudLogOutAlert(CloudProviderKind::yandexDisk).informativeText.toStdString(),
              "The cloud folder and OAuth credentials for Yandex Disk will be removed.");
    EXPECT_EQ(alreadyOpenReadOnlyAlert().informativeText.toStdString(),
              "The existing volume will be shown in the file manager. Its access mode will remain read-only.");
}

TEST(CoordinatorAlerts, TheInUseQuestionGivesWritingOnlyAfterTheSecondConfirmation) {
    struct Row {
        const char* label;
        // One response for each alert, in the order they are shown. The same number means
        // different things in the two questions: 1001 is Open Read-Only in the first and Open for
        // Writing in the second, so only {1002, 1001} ends in readWrite.
        std::deque<int> answers;
        TVCBusyDecision decision;
        size_t alerts;
    };
    const std::vector<Row> rows = {
        {"cancel", {1000}, TVCBusyDecision::cancel, 1},
        {"read-only", {1001}, TVCBusyDecision::readOnly, 1},
        {"closed", {kAlertAbortResponse}, TVCBusyDecision::cancel, 1},
        {"writing, then cancel", {1002, 1000}, TVCBusyDecision::cancel, 2},
        {"writing, then escaped", {1002, kAlertAbortResponse}, TVCBusyDecision::cancel, 2},
        {"writing confirmed", {1002, 1001}, TVCBusyDecision::readWrite, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ScriptedAlertPresenter alerts;
        alerts.responses = row.answers;
        EXPECT_EQ(QCoro::waitFor(confirmMarkedStorageAccess(alerts, "Work", "M:laptop")), row.decision);
        // Stops the row on a wrong count, since the lines below index into shown. A count of 1
        // also proves that the second question was not asked.
        ASSERT_EQ(alerts.shown.size(), row.alerts);
        EXPECT_EQ(alerts.shown[0].message.toStdString(), "Storage is marked as in use");
        if (row.alerts == 2) {
            EXPECT_EQ(alerts.shown[1], exclusiveAccessAlert());
        }
    }
    ScriptedAlertPresenter notice;
    notice.responses = {1000};
    showAlreadyOpenReadOnlyAlert(notice);
    ASSERT_EQ(notice.shown.size(), 1u);
    EXPECT_EQ(notice.shown[0].message.toStdString(), "Storage is already open read-only");
}

TEST(CoordinatorAlerts, AHolderFromTheFileStaysOnOneLineAndIsCut) {
    const std::string combining = "e\xCC\x81";  // e and U+0301: one character, two code points
    std::string sixtyFour, seventy;
    for (int i = 0; i < 64; ++i) sixtyFour += combining;
    // Seventy characters here are 140 code points and 210 bytes. The expected 64 characters take
    // 192 bytes, so a cut counted in bytes or code points would give another text.
    seventy = sixtyFour;
    for (int i = 0; i < 6; ++i) seventy += combining;
    struct Row {
        const char* label;
        std::string holder;
        std::string shown;
    };
    // Each break or control becomes one space, so a carriage return with its line feed leaves two.
    // Literals are split where a hex digit follows an escape: \x7f with a d behind it would be
    // read as one longer escape. In the emoji row 63 letters and the joined emoji make 64
    // characters, and zz is cut.
    const std::vector<Row> rows = {
        {"line feed", "M:evil\nOpen safely", "M:evil Open safely"},
        {"every break and control",
         "a\r\nb\tc\x7f"
         "d\xC2\x85"
         "e\xE2\x80\xA8"
         "f\xE2\x80\xA9g",
         "a  b c d e f g"},
        {"bidirectional override",
         "M:\xE2\x80\xAE"
         "ylefas nepO",
         "M: ylefas nepO"},
        {"sixty-four kept", sixtyFour, sixtyFour},
        {"seventy cut", seventy, sixtyFour},
        {"joined emoji count once", std::string(63, 'a') + "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB" + "zz",
         std::string(63, 'a') + "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"},
        {"invalid bytes",
         "M:\xFF"
         "x",
         "M:\xEF\xBF\xBDx"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(singleLineDisplayText(row.holder, kShownHolderGraphemes), row.shown);
        // The holder belongs on the second line. A break kept from it would push the empty line
        // and the notice down and give more than four lines.
        const QStringList lines = markedStorageAlert("Work", row.holder).informativeText.split(u'\n');
        ASSERT_GE(lines.size(), 4);
        EXPECT_EQ(lines[0], "Work");
        EXPECT_EQ(lines[1].toStdString(), row.shown);
        EXPECT_EQ(lines[2], "");
        EXPECT_TRUE(lines[3].startsWith("No local mount was found."));
        EXPECT_EQ(lines.size(), 4) << "nothing of the holder starts a line";
    }
}

TEST(CoordinatorAlerts, TheInUseQuestionAndTheDisconnectConfirmationOnScreen) {
    // Twelve pieces of 13 characters make 156, so the limit of 64 falls well before the line feed.
    std::string holder = "“M:";
    for (int i = 0; i < 12; ++i) holder += "build-server-";
    holder += "\nOpen safely” (Tessarine Mount)";
    const struct {
        const char* screenshot;
        AlertContent alert;
    } rows[] = {
        {"coordinator-in-use-alert-long-holder", markedStorageAlert("Quarterly Reports", holder)},
        {"coordinator-in-use-alert-wide-holder", markedStorageAlert("Quarterly Reports", std::string(80, 'W'))},
        {"coordinator-disconnect-all-confirmation", cloudDisconnectAlert(std::nullopt)},
        {"coordinator-disconnect-confirmation", cloudDisconnectAlert(CloudProviderKind::oneDrive)},
    };
    std::vector<int> widths;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.screenshot);
        AlertDialog dialog(row.alert);
        dialog.open();
        EXPECT_TRUE(hasMoreThanOneColour(saveWindowScreenshot(dialog, row.screenshot)));
        widths.push_back(dialog.width());
        // Closes this alert before the next row opens its own.
        dialog.done(kAlertAbortResponse);
    }
    EXPECT_EQ(widths[1], widths[0]) << "a holder without spaces wraps instead of widening the alert";
}

}  // namespace
}  // namespace tessarine::testing
