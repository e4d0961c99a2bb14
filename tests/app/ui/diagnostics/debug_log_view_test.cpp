#include "app/ui/diagnostics/debug_log_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include "app/ui/diagnostics/diagnostic_report_alerts.h"
#include "app/ui/dialogs/alert_dialog.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/window_screenshot.h"

namespace tessarine {
namespace {

struct LogViewFixture {
    testing::FakeManager fixture;
    VolumeManager& manager() { return *fixture.manager; }
};

TEST(DebugLogViewTest, EmptyLogShowsThePlaceholderAndCopiesTheEmptyText) {
    LogViewFixture fixture;
    DebugLogView view(fixture.manager());
    EXPECT_EQ(view.logText()->toPlainText(), "");
    EXPECT_EQ(view.logText()->placeholderText(), "No log entries yet.");
    QApplication::clipboard()->setText(QStringLiteral("before"));
    view.copyButton()->click();
    EXPECT_EQ(QApplication::clipboard()->text(), "");
    EXPECT_EQ(view.routeLabel()->text(), "Route: storage file (FUSE)");
}

TEST(DebugLogViewTest, EntriesExtendTheTextAndClearBringsThePlaceholderBack) {
    LogViewFixture fixture;
    fixture.manager().appendLog("first");
    DebugLogView view(fixture.manager());
    fixture.manager().appendLog("second");
    EXPECT_EQ(view.logText()->toPlainText(), fixture.manager().log());
    EXPECT_EQ(view.logText()->document()->blockCount(), 2);
    view.copyLog();
    EXPECT_EQ(QApplication::clipboard()->text(), fixture.manager().log());
    view.clearButton()->click();
    EXPECT_EQ(fixture.manager().log(), "");
    EXPECT_EQ(view.logText()->toPlainText(), "");
    fixture.manager().appendLog("third");
    EXPECT_TRUE(view.logText()->toPlainText().endsWith("] third"));
    EXPECT_EQ(view.logText()->document()->blockCount(), 1);
}

TEST(DebugLogViewTest, FirstShowStaysAtTheTopAndTheNextEntryScrollsToTheEnd) {
    LogViewFixture fixture;
    for (int line = 0; line < 300; ++line) fixture.manager().appendLog("entry " + std::to_string(line));
    DebugLogView view(fixture.manager());
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QScrollBar* bar = view.logText()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), 0);
    fixture.manager().appendLog("newest");
    QApplication::processEvents();
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST(DebugLogViewTest, TabReachesTextCopyAndClearAndSpaceActivatesThem) {
    LogViewFixture fixture;
    fixture.manager().appendLog("kept");
    DebugLogView view(fixture.manager());
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.activateWindow();
    // Under load the window is active a while after it shows: keys go to
    // the focus widget, which there is none of until then.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    view.logText()->setFocus();
    QApplication::processEvents();
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    struct Stop {
        QWidget* widget;
        const char* name;
    };
    const Stop stops[] = {{view.copyButton(), "Copy"}, {view.clearButton(), "Clear"}, {view.logText(), "Activity log"}};
    for (const Stop& stop : stops) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), stop.widget) << stop.name;
        EXPECT_EQ(stop.widget->accessibleName(), stop.name);
    }
    EXPECT_FALSE(view.statusLabel()->accessibleName().isEmpty());
    QApplication::clipboard()->clear();
    view.copyButton()->setFocus();
    QTest::keyClick(view.copyButton(), Qt::Key_Space);
    EXPECT_EQ(QApplication::clipboard()->text(), fixture.manager().log());
    view.clearButton()->setFocus();
    QTest::keyClick(view.clearButton(), Qt::Key_Space);
    EXPECT_EQ(fixture.manager().log(), "");
}

TEST(DebugLogViewTest, ScreenshotsOfTheLogWindowAndTheSuccessAlert) {
    LogViewFixture fixture;
    for (const char* line : {"Mounting Vault.tvc", "Password accepted for Vault.tvc",
                             "Mounted Vault at ~/Tessarine/Vault", "Ejected Vault"})
        fixture.manager().appendLog(line);
    DebugLogView view(fixture.manager());
    view.setWindowTitle(QStringLiteral("Tessarine Mount Log"));
    view.show();
    EXPECT_TRUE(testing::hasMoreThanOneColour(testing::saveWindowScreenshot(view, "diagnostics-log-window")));
    AlertDialog alert(diagnosticExportSuccessAlert(false));
    alert.show();
    EXPECT_TRUE(testing::hasMoreThanOneColour(testing::saveWindowScreenshot(alert, "diagnostics-export-success")));
}

}  // namespace
}  // namespace tessarine
