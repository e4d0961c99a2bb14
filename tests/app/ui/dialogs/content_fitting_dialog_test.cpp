/*
 * Checks how ContentFittingDialog sizes itself: as tall as its content up to a maximum taken from
 * the screen, and scrolling at that maximum when the content is taller. FittedContent builds
 * content whose height is known to the pixel, and settle() lets queued layout work finish before
 * sizes are read. ResizeCounter watches the dialog from outside to show that one change of content
 * costs one resize.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/ui/dialogs/content_fitting_dialog.h"

namespace tessarine {
namespace {

// Counts the resizes a widget is sent.
class ResizeCounter : public QObject {
public:
    int resizes = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize) ++resizes;
        // Returning false passes the event on, so counting does not keep the dialog from handling
        // its resize.
        return false;
    }
};

// Content of a given height: one block, and a line that can be shown.
struct FittedContent {
    explicit FittedContent(int height) {
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        // Without margins and spacing the content is exactly as tall as its visible parts: a block
        // of 200 alone, or 220 with the line.
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        block = new QWidget;
        block->setFixedHeight(height);
        column->addWidget(block);
        line = new QLabel(QStringLiteral("A message line"));
        line->setFixedHeight(20);
        // A hidden widget takes no room in a layout, so the line adds its 20 pixels only once a
        // test shows it.
        line->hide();
        column->addWidget(line);
        dialog = std::make_unique<ContentFittingDialog>(content, 460);
    }
    void settle() {
        // Handling one layout event can queue another, so a single pass might stop halfway.
        for (int turn = 0; turn < 20; ++turn) QApplication::processEvents();
    }
    std::unique_ptr<ContentFittingDialog> dialog;
    // Both widgets belong to the content through its layout, so these pointers are good only as
    // long as it lives.
    QWidget* block = nullptr;
    QLabel* line = nullptr;
};

TEST(ContentFittingDialog, TheMaximumFollowsTheScreen) {
    const struct {
        std::optional<int> screen;
        int maximum;
    } rows[] = {{700, 580}, {720, 600}, {1080, 600}, {std::nullopt, 600}, {100, 1}};
    for (const auto& row : rows) {
        EXPECT_EQ(ContentFittingDialog::maximumHeightFor(row.screen), row.maximum) << row.screen.value_or(-1);
    }
}

TEST(ContentFittingDialog, ShortContentIsShownWholeAndTallContentScrollsAtTheMaximum) {
    FittedContent shortOne(300);
    shortOne.dialog->show();
    shortOne.settle();
    EXPECT_EQ(shortOne.dialog->width(), 460);
    EXPECT_EQ(shortOne.dialog->height(), 300);
    EXPECT_EQ(shortOne.dialog->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    FittedContent tall(2000);
    tall.dialog->show();
    tall.settle();
    const QScreen* screen = tall.dialog->screen();
    const int maximum = ContentFittingDialog::maximumHeightFor(
        screen ? std::optional<int>(screen->availableGeometry().height()) : std::nullopt);
    EXPECT_EQ(tall.dialog->height(), maximum);
    EXPECT_EQ(tall.dialog->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_TRUE(tall.dialog->verticalScrollBar()->isEnabled());
    EXPECT_EQ(tall.dialog->widget()->width(), 460) << "the content keeps its width";
    // The bar's width is added to the 460 pixels and not taken from them, so the content need not
    // wrap again when scrolling begins.
    EXPECT_EQ(tall.dialog->width(), 460 + tall.dialog->verticalScrollBar()->sizeHint().width());
    EXPECT_LE(tall.dialog->widget()->width() + tall.dialog->verticalScrollBar()->width(), tall.dialog->width())
        << "nothing of the content hides behind the scroll bar";

    // Exactly the maximum: whole, without scrolling.
    FittedContent exact(maximum);
    exact.dialog->show();
    exact.settle();
    EXPECT_EQ(exact.dialog->height(), maximum);
    EXPECT_EQ(exact.dialog->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

TEST(ContentFittingDialog, TheHeightFollowsTheContentWithOneResizePerChange) {
    FittedContent fitted(200);
    fitted.dialog->show();
    fitted.settle();
    ResizeCounter counter;
    // The filter goes in after the first layout has settled, so resizes from showing the dialog
    // are not counted.
    fitted.dialog->installEventFilter(&counter);
    fitted.dialog->fitToContent();
    fitted.settle();
    EXPECT_EQ(counter.resizes, 0) << "a stable layout writes nothing";

    fitted.line->show();
    fitted.settle();
    EXPECT_EQ(fitted.dialog->height(), 220);
    EXPECT_EQ(counter.resizes, 1);
    fitted.line->hide();
    fitted.settle();
    EXPECT_EQ(fitted.dialog->height(), 200);
    EXPECT_EQ(counter.resizes, 2);
}

}  // namespace
}  // namespace tessarine
