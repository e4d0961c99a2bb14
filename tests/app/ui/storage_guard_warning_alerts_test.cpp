/*
 * Shows the storage guard's alerts for real and answers them by clicking their buttons. Presenting
 * an alert blocks until it is answered, so each test first queues a click with clickWhenShown,
 * then calls the presenter and compares the returned response. The queued click runs inside the
 * alert's event loop and records the alert's look in a Seen, which the test checks after the call
 * returns. Responses count from 1000 in the order of the buttons.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <string>
#include <vector>

#include "app/ui/dialogs/alert_dialog.h"
#include "app/ui/storage_guard_widget_notice_presenter.h"
#include "tests/support/window_screenshot.h"

namespace tessarine {
namespace {

using Reason = StorageGuardDenialNotice::Reason;

// File operations that never run: none starts here.
struct IdleFileOperations final : StorageFileOperationUI {
    bool begin(Action, std::optional<std::string>, std::optional<StorageGuardDeniedSource>,
               std::optional<StorageGuardDeniedSource>) override {
        return false;
    }
};

const StorageGuardDeniedSource kLedger{"/home/ada/Ledger.tvc", StorageGuardNodeID{64769, 91, 1700000000, 250}};

// What the running alert looked like when the user chose.
struct Seen {
    std::vector<std::string> titlesLeftToRight;
    // Stays empty when the alert has no text box, which is what the "open storage" row expects.
    std::string accessoryText;
    bool staysOnTop = false;
    // Set only when a presenter is passed to clickWhenShown; otherwise it stays false whatever is
    // on screen.
    bool modalWindow = false;
};

// Clicks the alert's button `index` once it runs modally; before that, saves
// a screenshot of the alert as `screenshot`.png when a name is given, and
// checks that it shows a drawn window.
void clickWhenShown(int index, Seen& seen, const StorageGuardNoticePresenter* presenter = nullptr,
                    const std::string& screenshot = {}) {
    // The timer needs a running event loop, so this must be called before the blocking presenter
    // call. The Seen is captured by reference and has to live until that call returns.
    QTimer::singleShot(0, [index, &seen, presenter, screenshot] {
        auto* alert = qobject_cast<AlertDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(alert, nullptr) << "the alert runs modally";
        if (!screenshot.empty()) {
            EXPECT_TRUE(testing::hasMoreThanOneColour(testing::saveWindowScreenshot(*alert, screenshot)))
                << screenshot << ": the screen shows the alert drawn";
        }
        std::vector<QPushButton*> buttons = alert->buttons();
        // Sorts a copy by position on screen. Mapping to the alert gives all buttons one
        // coordinate system, even if their parent widgets differ.
        std::sort(buttons.begin(), buttons.end(), [alert](QPushButton* a, QPushButton* b) {
            return a->mapTo(alert, QPoint()).x() < b->mapTo(alert, QPoint()).x();
        });
        for (QPushButton* button : buttons) seen.titlesLeftToRight.push_back(button->text().toStdString());
        if (const auto* paths = alert->findChild<QPlainTextEdit*>())
            seen.accessoryText = paths->toPlainText().toStdString();
        seen.staysOnTop = alert->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        if (presenter) seen.modalWindow = presenter->hasModalWindow();
        // Uses the alert's own order, not the sorted copy, so a test checks the response order and
        // the visible order separately. The click comes last because it ends the alert whose state
        // is read above.
        alert->buttons().at(size_t(index))->click();
    });
}

TEST(StorageGuardWarningAlert, ButtonsKeepTheirOrderAndAnswerTheirResponses) {
    const struct {
        const char* name;
        Reason reason;
        // Tells the two rows with the reason "change" apart: the third button offers a rename when
        // false and a move to the Trash when true.
        bool trashMove;
        std::vector<std::string> titles;
        std::string accessory;
        std::string screenshot;
    } rows[] = {
        {"open storage", Reason::openStorage, false, {"OK", "Settings…"}, "", "denial-warning-open-storage"},
        {"deletion",
         Reason::deletion,
         false,
         {"OK", "Settings…", "Delete or Replace with Tessarine…"},
         "Protected storage:\n/home/ada/Ledger.tvc",
         "denial-warning-deletion"},
        {"change",
         Reason::change,
         false,
         {"OK", "Settings…", "Rename with Tessarine…"},
         "Source:\n/home/ada/Ledger.tvc",
         "denial-warning-change"},
        {"move to the Trash",
         Reason::change,
         true,
         {"OK", "Settings…", "Move to Trash with Tessarine…"},
         "Source:\n/home/ada/Ledger.tvc",
         "denial-warning-move-to-trash"},
    };
    IdleFileOperations operations;
    StorageGuardWidgetNoticePresenter presenter(operations, [] {});
    for (const auto& row : rows) {
        // Each button needs a fresh alert, since a click closes it. The four rows make 2 + 3 + 3 +
        // 3 = 11 alerts, but only four screenshots.
        for (int index = 0; index < int(row.titles.size()); ++index) {
            const StorageGuardDenialNotice notice{Uuid(), row.reason, kLedger, row.trashMove, 1};
            Seen seen;
            // One screenshot of each alert, as first shown.
            clickWhenShown(index, seen, nullptr, index == 0 ? row.screenshot : std::string());
            // For the deletion row, indexes 0, 1 and 2 must give 1000, 1001 and 1002.
            EXPECT_EQ(presenter.presentWarning(notice), 1000 + index) << row.name << " button " << index;
            EXPECT_EQ(seen.titlesLeftToRight, row.titles) << row.name;
            EXPECT_TRUE(seen.staysOnTop) << row.name << ": above other windows while shown";
            EXPECT_EQ(seen.accessoryText, row.accessory) << row.name;
            EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << row.name << ": gone once answered";
        }
    }
}

TEST(StorageGuardWarningAlert, PresenterRunsTheWarningAndTheDeleteOrReplaceQuestionModally) {
    int settings = 0;
    IdleFileOperations operations;
    StorageGuardWidgetNoticePresenter presenter(operations, [&settings] { ++settings; });
    // Checked before any alert is open, so the true value recorded during the warning must come
    // from the warning itself.
    EXPECT_FALSE(presenter.hasModalWindow());
    const StorageGuardDenialNotice notice{Uuid(), Reason::deletion, kLedger, false, 1};
    Seen warning;
    clickWhenShown(2, warning, &presenter);
    EXPECT_EQ(presenter.presentWarning(notice), 1002);
    EXPECT_TRUE(warning.modalWindow) << "the cycle sees the warning as a modal window";

    // The question has its own button order: 1000 replaces the file, 1001 deletes it and 1002
    // cancels.
    for (int index : {0, 1, 2}) {
        Seen choice;
        clickWhenShown(index, choice, nullptr, index == 0 ? "delete-or-replace-question" : "");
        EXPECT_EQ(presenter.presentProtectedStorageChoice(kLedger), 1000 + index);
        EXPECT_EQ(choice.titlesLeftToRight,
                  (std::vector<std::string>{"Replace Storage File…", "Delete Permanently…", "Cancel"}));
        // The question names the storage with the same text as the deletion warning.
        EXPECT_EQ(choice.accessoryText, "Protected storage:\n" + kLedger.path);
    }
}

}  // namespace
}  // namespace tessarine
