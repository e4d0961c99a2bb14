#pragma once

// Screenshots of real windows, kept in the checkout's build/logs/screenshots
// for a person to look at.

#include <QImage>
#include <QWidget>

#include <string>
#include <vector>

namespace tessarine::testing {

// Waits until `window` (shown, top-level) is on the screen and drawn, then
// saves what the screen shows of it as <name>.png in the screenshots folder.
// Returns the picture: one of a single colour when nothing was drawn in time.
QImage saveWindowScreenshot(QWidget& window, const std::string& name);

// Once each of `windows` (shown, top-level) is drawn, saves what the screen
// shows of the area that covers them all, such as an alert over its window;
// a null picture when one of them drew nothing in time.
QImage saveScreenAreaScreenshot(const std::vector<QWidget*>& windows, const std::string& name);

// False for a blank picture: a window that drew nothing.
bool hasMoreThanOneColour(const QImage& image);

}  // namespace tessarine::testing
