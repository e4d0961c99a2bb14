/*
 * Draws one text on a limited number of lines. shownLines() splits it afresh from the current
 * width and font, and both the size hint and the painting use it, so no stored split can go stale
 * after a resize.
 */
#include "app/ui/dialogs/middle_elided_label.h"

#include <QPainter>

#include <algorithm>

namespace tessarine {

// A line count below 1 becomes 1; the clamp in sizeHint() needs that as its upper bound.
MiddleElidedLabel::MiddleElidedLabel(QString text, int lines, QWidget* parent)
    : QWidget(parent), lines_(std::max(1, lines)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setText(std::move(text));
}

void MiddleElidedLabel::setText(const QString& text) {
    text_ = text;
    setToolTip(text);
    setAccessibleName(text);
    updateGeometry();
    update();
}

// With two lines, room for 10 characters and 25 characters of equal width, the first line takes 10
// and the last shows the other 15 with their middle elided.
QStringList MiddleElidedLabel::shownLines() const {
    const QFontMetrics metrics = fontMetrics();
    const int width = std::max(1, contentsRect().width());
    QStringList shown;
    QString rest = text_;
    for (int line = 1; line < lines_ && metrics.horizontalAdvance(rest) > width; ++line) {
        // Takes at least one character even if none fits, so each pass shortens the rest.
        qsizetype fits = 1;
        while (fits < rest.size() && metrics.horizontalAdvance(rest.left(fits + 1)) <= width) ++fits;
        shown << rest.left(fits);
        rest = rest.mid(fits);
    }
    shown << metrics.elidedText(rest, Qt::ElideMiddle, width);
    return shown;
}

QSize MiddleElidedLabel::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    const int width = metrics.horizontalAdvance(text_);
    const int lines = std::clamp(static_cast<int>(shownLines().size()), 1, lines_);
    return {std::min(width, 400), metrics.lineSpacing() * lines};
}

QSize MiddleElidedLabel::minimumSizeHint() const { return {40, fontMetrics().lineSpacing()}; }

void MiddleElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::PlaceholderText));
    const QFontMetrics metrics = fontMetrics();
    // drawText() places text by its baseline, so the first line starts one ascent below the top.
    int y = contentsRect().top() + metrics.ascent();
    for (const QString& line : shownLines()) {
        painter.drawText(contentsRect().left(), y, line);
        y += metrics.lineSpacing();
    }
}

}  // namespace tessarine
