#pragma once

// The tray icon: two outlined rounded rectangles tilted against each other,
// the upper-right one cut by a clear band where the other overlaps it.

#include <QColor>
#include <QIcon>

class QPainter;

namespace tessarine {

// The icon's drawing space is 18 x 18, origin top left.
inline constexpr int kStatusItemIconSize = 18;

// Draws the icon in `color` into the painter's 18 x 18 space; the band is
// erased (clear composition), so the device needs an alpha channel. False
// when the painter is not active: nothing is drawn.
bool drawStatusItemIcon(QPainter& painter, const QColor& color);

// The icon at 18 x 18 and 36 x 36 pixels in `color`.
QIcon statusItemIcon(const QColor& color);

}  // namespace tessarine
