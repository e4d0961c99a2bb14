#include "app/ui/shell/status_item_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace tessarine {
namespace {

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
    strokeTiltedRoundedRect(painter, roundPen(color, 2.8), {10.075, 6.125}, 13.0, {6.35, 1.85, 7.45, 8.55}, 2.0);
    painter.save();
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.setPen(roundPen(color, 3.9));
    painter.drawLine(QPointF(4.0, 9.15), QPointF(12.0, 8.02));
    painter.restore();
    strokeTiltedRoundedRect(painter, roundPen(color, 2.8), {7.475, 11.8}, -8.0, {3.35, 7.45, 8.25, 8.7}, 2.05);
    return true;
}

QIcon statusItemIcon(const QColor& color) {
    QIcon icon;
    for (int scale : {1, 2}) {
        QPixmap pixmap(kStatusItemIconSize * scale, kStatusItemIconSize * scale);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.scale(scale, scale);
        drawStatusItemIcon(painter, color);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace tessarine
