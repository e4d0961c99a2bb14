/*
 * Paints two tilted outlines with a QPainter and turns them into a tray icon. The order of
 * painting makes the shape: the back outline, then an erased band, then the front outline over the
 * gap. Without a themed glyph, the same drawing is rendered in two colours, and shifted copies of
 * one form a ring around the other.
 */
#include "app/ui/shell/status_item_icon.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace tessarine {
namespace {

// Rotates about the pivot by moving it to the origin, turning, and moving it back. Qt's y axis
// points down, so positive degrees turn clockwise. The save and restore keep the tilt out of the
// caller's next drawing.
void strokeTiltedRoundedRect(QPainter& painter, const QPen& pen, QPointF pivot, qreal degrees, const QRectF& rect,
                             qreal radius) {
    painter.save();
    painter.translate(pivot);
    painter.rotate(degrees);
    painter.translate(-pivot);
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    painter.strokePath(path, pen);
    painter.restore();
}

QPen roundPen(const QColor& color, qreal width) {
    return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

}  // namespace

bool drawStatusItemIcon(QPainter& painter, const QColor& color) {
    if (!painter.isActive()) return false;
    painter.setRenderHint(QPainter::Antialiasing, true);
    // The pivot is the rectangle's own centre: 6.35 + 7.45 / 2 = 10.075 and 1.85 + 8.55 / 2 =
    // 6.125. A changed rectangle needs a new pivot, or the tilt also shifts it.
    strokeTiltedRoundedRect(painter, roundPen(color, 2.8), {10.075, 6.125}, 13.0, {6.35, 1.85, 7.45, 8.55}, 2.0);
    painter.save();
    // Clear mode erases whatever the stroke covers, so only the pen's width and caps matter, not
    // its colour. The restore below ends this mode; otherwise the second outline would erase
    // instead of paint.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.setPen(roundPen(color, 3.9));
    painter.drawLine(QPointF(4.0, 9.15), QPointF(12.0, 8.02));
    painter.restore();
    strokeTiltedRoundedRect(painter, roundPen(color, 2.8), {7.475, 11.8}, -8.0, {3.35, 7.45, 8.25, 8.7}, 2.05);
    return true;
}

namespace {

QImage glyphImage(const QColor& color, int scale) {
    QImage image(kStatusItemIconSize * scale, kStatusItemIconSize * scale, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so it must be filled before painting.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.scale(scale, scale);
    drawStatusItemIcon(painter, color);
    return image;
}

}  // namespace

QIcon trayIcon(const QPalette& palette) {
    const QString themed = QString::fromLatin1(kTrayIconThemeName);
    if (QIcon::hasThemeIcon(themed)) return QIcon::fromTheme(themed);
    const QColor text = palette.color(QPalette::WindowText);
    const QColor ring = palette.color(QPalette::Window);
    QIcon icon;
    for (int scale : {1, 2}) {
        const QImage glyph = glyphImage(text, scale);
        const QImage halo = glyphImage(ring, scale);
        QPixmap pixmap(glyph.size());
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        // Stamps the halo at the eight neighbouring offsets, one logical unit away: -1, 0, 1
        // pixels at scale 1 and -2, 0, 2 at scale 2. The ring is thus equally thick in both sizes.
        // The glyph goes on last, at the skipped centre, so that the halo does not cover it.
        for (int dx = -scale; dx <= scale; dx += scale) {
            for (int dy = -scale; dy <= scale; dy += scale) {
                if (dx || dy) painter.drawImage(QPoint(dx, dy), halo);
            }
        }
        painter.drawImage(QPoint(0, 0), glyph);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace tessarine
