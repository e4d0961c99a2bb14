/*
 * Keeps a scroll area as tall as its content, up to a limit taken from the screen. fitToContent
 * does the measuring and runs at construction, on each show and when the content asks for a new
 * layout. Its own size changes can bring about such requests, so it writes sizes only where they
 * differ from those in force.
 */
#include "app/ui/dialogs/content_fitting_dialog.h"

#include <QEvent>
#include <QLayout>
#include <QScreen>
#include <QScrollBar>

#include <algorithm>

namespace tessarine {

ContentFittingDialog::ContentFittingDialog(QWidget* content, int width, QWidget* parent)
    : QScrollArea(parent), width_(width) {
    setFrameShape(QFrame::NoFrame);
    // The controls inside take the keyboard, never the frame around them.
    setFocusPolicy(Qt::NoFocus);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content->setFixedWidth(width);
    setWidget(content);
    setFixedWidth(width);
    content->installEventFilter(this);
    fitToContent();
}

int ContentFittingDialog::maximumHeightFor(std::optional<int> availableScreenHeight) {
    if (!availableScreenHeight) return 600;
    // 700 px give 580, 800 give 600 rather than 680, and 100 give 1, since -20 is no height.
    return std::max(1, std::min(600, *availableScreenHeight - 120));
}

void ContentFittingDialog::fitToContent() {
    QWidget* content = widget();
    if (!content) return;
    // Pending layout changes are applied first, or the measured height could be the old one.
    if (QLayout* layout = content->layout()) layout->activate();
    // Wrapped text needs its height at this width. A content without a layout may hint -1, which
    // becomes 0 below.
    const int measured = content->hasHeightForWidth() ? content->heightForWidth(width_) : content->sizeHint().height();
    contentHeight_ = std::max(measured, 0);
    const QScreen* shown = screen();
    const int maximum =
        maximumHeightFor(shown ? std::optional<int>(shown->availableGeometry().height()) : std::nullopt);
    const bool scrolls = contentHeight_ > maximum;
    setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    verticalScrollBar()->setEnabled(scrolls);
    // The content keeps its width; a scrolling dialog is a scroll bar wider,
    // so nothing of the content is cut at the right.
    const int dialogWidth = scrolls ? width_ + verticalScrollBar()->sizeHint().width() : width_;
    if (content->maximumWidth() != width_) content->setFixedWidth(width_);
    if (maximumWidth() != dialogWidth) setFixedWidth(dialogWidth);
    const int height = std::min(maximum, contentHeight_);
    if (height == appliedHeight_) return;
    // Noted before the resize, so a call arriving during it finds nothing left to do.
    appliedHeight_ = height;
    setFixedHeight(height);
}

bool ContentFittingDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget() && event->type() == QEvent::LayoutRequest) fitToContent();
    return QScrollArea::eventFilter(watched, event);
}

void ContentFittingDialog::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    // By now the window may be on another screen than at construction, with another limit.
    fitToContent();
}

}  // namespace tessarine
