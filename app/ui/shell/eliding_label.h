#pragma once

// A one-line label that elides its text in the middle instead of widening
// the popover.

#include <QLabel>
#include <QPainter>

namespace tessarine {

class ElidingLabel final : public QLabel {
public:
    using QLabel::QLabel;
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // Inside a button the inherited foreground is the button's text colour.
        painter.setPen(palette().color(QPalette::WindowText));
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
        painter.drawText(contentsRect(), static_cast<int>(alignment()), shown);
    }
};

}  // namespace tessarine
