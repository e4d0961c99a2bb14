#pragma once

// The tray icon: two outlined rounded rectangles tilted against each other,
// the upper-right one cut by a clear band where the other overlaps it.

#include <QColor>
#include <QIcon>
#include <QPalette>

class QPainter;

namespace tessarine {

// The icon's drawing space is 18 x 18, origin top left.
inline constexpr int kStatusItemIconSize = 18;

// Draws the icon in `color` into the painter's 18 x 18 space; the band is
// erased (clear composition), so the device needs an alpha channel. False
// when the painter is not active: nothing is drawn.
bool drawStatusItemIcon(QPainter& painter, const QColor& color);

// The desktop theme's name of the tray glyph, installed with the application.
inline constexpr const char* kTrayIconThemeName = "tessarine-mount-symbolic";

// The tray's icon: the theme's symbolic glyph where it is installed (panels
// recolour it to their text), else the drawn glyph in the palette's text
// colour ringed by its window colour, which reads on light and dark panels;
// 18 x 18 and 36 x 36 pixels.
QIcon trayIcon(const QPalette& palette);

}  // namespace tessarine
