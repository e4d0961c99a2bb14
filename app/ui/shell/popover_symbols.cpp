/*
 * Maps a symbol to a theme icon name and to a drawing made with QPainter, then lets the theme
 * lookup choose between the two. Both mappings switch over the same enum, so a new symbol needs a
 * case in each. The drawing uses one logical space, and the painter's scale turns it into pixels.
 */
#include "app/ui/shell/popover_symbols.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace tessarine {
namespace {

// Drawn in a 14 x 14 space.
void drawSymbol(QPainter& painter, PopoverSymbol symbol, const QColor& color) {
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    switch (symbol) {
        case PopoverSymbol::moreActions:
            for (qreal x : {3.0, 7.0, 11.0}) painter.drawEllipse(QPointF(x, 7.0), 1.3, 1.3);
            break;
        case PopoverSymbol::info:
            // The ring is stroked, while the dot and stem after it are filled, so pen and brush
            // are swapped here and swapped back below. Radius 6 plus half the 1.2 pen spans 0.4 to
            // 13.6, which keeps the ring inside the space.
            painter.setPen(QPen(color, 1.2));
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(QPointF(7.0, 7.0), 6.0, 6.0);
            painter.setPen(Qt::NoPen);
            painter.setBrush(color);
            painter.drawEllipse(QPointF(7.0, 4.2), 0.9, 0.9);
            painter.drawRoundedRect(QRectF(6.25, 6.0, 1.5, 5.0), 0.6, 0.6);
            break;
        case PopoverSymbol::eject: {
            QPainterPath triangle;
            triangle.moveTo(7.0, 1.5);
            triangle.lineTo(12.5, 8.0);
            triangle.lineTo(1.5, 8.0);
            triangle.closeSubpath();
            painter.drawPath(triangle);
            painter.drawRoundedRect(QRectF(1.5, 10.0, 11.0, 2.2), 0.6, 0.6);
            break;
        }
    }
}

const char* themeName(PopoverSymbol symbol) {
    switch (symbol) {
        case PopoverSymbol::moreActions:
            return "view-more";
        case PopoverSymbol::info:
            return "dialog-information";
        case PopoverSymbol::eject:
            return "media-eject";
    }
    return "";
}

}  // namespace

QIcon popoverSymbolIcon(PopoverSymbol symbol, const QColor& color) {
    QIcon drawn;
    // Gives pixmaps of 14 x 14 and 28 x 28 pixels, so a larger request need not be stretched from
    // the small one.
    for (int scale : {1, 2}) {
        QPixmap pixmap(14 * scale, 14 * scale);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.scale(scale, scale);
        drawSymbol(painter, symbol, color);
        painter.end();
        drawn.addPixmap(pixmap);
    }
    // The drawn icon is passed as the fallback, so it is built on each call even when the theme's
    // icon wins.
    return QIcon::fromTheme(QString::fromLatin1(themeName(symbol)), drawn);
}

}  // namespace tessarine
