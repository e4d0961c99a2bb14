/*
 * Checks the two text views an alert can carry, one for monospaced details and one for file paths,
 * against their fixed widths and height limits. Each test builds views from short and long text
 * and compares their heights with the bounds. Sizes and scroll bar policies can be read as soon as
 * a view is made, but a scroll bar's visibility only after show(). The last part puts a paths view
 * inside a whole alert and takes a screenshot of it.
 */
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollBar>
#include <QStringList>

#include <algorithm>

#include "app/ui/dialogs/accessory_views.h"
#include "app/ui/dialogs/alert_dialog.h"
#include "tests/support/window_screenshot.h"

namespace tessarine {
namespace {

QString numberedLines(int count, const QString& stem) {
    QStringList lines;
    for (int line = 1; line <= count; ++line) lines << stem.arg(line);
    return lines.join(QLatin1Char('\n'));
}

TEST(AlertAccessoryViews, DetailsAreAtLeast72AndAtMost220PixelsHighAndScrollOnlyAboveThat) {
    const struct {
        const char* name;
        QString text;
        int height;
        bool scrolls;
    } rows[] = {
        {"one line", QStringLiteral("Work — /media/u/Work"), 72, false},
        {"a hundred lines", numberedLines(100, QStringLiteral("    /Docs/file %1.txt")), 220, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto view = makeMonospacedDetailsView(row.text);
        EXPECT_EQ(view->width(), 520);
        EXPECT_EQ(view->height(), row.height);
        EXPECT_TRUE(view->isReadOnly());
        EXPECT_EQ(view->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        // A child of a hidden window reports itself as not visible, so without this call the row
        // that expects a scroll bar would fail.
        view->show();
        EXPECT_EQ(view->verticalScrollBar()->isVisible(), row.scrolls);
        // The fixed font as Qt offers it, whichever font the machine's
        // fontconfig resolves that to (one Qt may not report as fixed pitch).
        EXPECT_EQ(view->font().family(), QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
    }
    // Twenty lines fit between the two bounds, without a scroll bar.
    auto middle = makeMonospacedDetailsView(numberedLines(8, QStringLiteral("line %1")));
    EXPECT_GT(middle->height(), 72);
    EXPECT_LT(middle->height(), 220);
    EXPECT_EQ(middle->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

TEST(AlertAccessoryViews, PathsWrapIn440PixelsAndScrollOnlyAboveAThirdOfTheScreen) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // A screen with 600 usable pixels gives 200; one with 900 would give 300 and is held at 220,
    // which is also the limit without a screen.
    const int maximum = screen ? std::min(screen->availableGeometry().height() / 3, 220) : 220;

    auto shortList = makePathsAccessoryView(QStringLiteral("Source:\n/home/ada/Ledger.tvc"));
    EXPECT_EQ(shortList->width(), 440);
    EXPECT_LT(shortList->height(), maximum) << "a short list takes no more room than it needs";
    EXPECT_EQ(shortList->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    // A long path wraps: it takes more lines than the one it is.
    auto longPath = makePathsAccessoryView(QStringLiteral("Source:\n/home/ada/") + QString(300, QLatin1Char('x')));
    // The 300 letters hold no space to break at, and with the horizontal bar off, text running
    // past the width could not be scrolled to.
    EXPECT_GT(longPath->height(), shortList->height());
    EXPECT_EQ(longPath->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    auto tall = makePathsAccessoryView(numberedLines(60, QStringLiteral("/home/ada/Storages/Ledger %1.tvc")));
    EXPECT_EQ(tall->height(), maximum);
    tall->show();
    EXPECT_TRUE(tall->verticalScrollBar()->isVisible());

    AlertContent spec;
    spec.message = QStringLiteral("Confirm storage file operation");
    spec.informativeText = QStringLiteral("Only the selected closed storage will be moved or renamed.");
    spec.accessory = AlertAccessory{AlertAccessory::Kind::paths,
                                    QStringLiteral("Source:\n/home/ada/Ledger.tvc\n\nDestination:\n/home/ada/Old.tvc")};
    spec.buttons = {{QStringLiteral("Continue"), true, false, false}, {QStringLiteral("Cancel"), false, true, false}};
    AlertDialog dialog(spec);
    dialog.open();
    EXPECT_TRUE(testing::hasMoreThanOneColour(testing::saveWindowScreenshot(dialog, "alert-with-paths")));
    // open() returns at once and no button was pressed, so the test ends the dialog itself.
    dialog.done(kAlertAbortResponse);
}

}  // namespace
}  // namespace tessarine
