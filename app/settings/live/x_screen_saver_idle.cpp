// Compiled alone: Xlib's macros (None, Bool, Status) would reach the sources
// that follow in a unit.
#include "app/settings/live/x_screen_saver_idle.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace tessarine {

std::optional<double> xScreenSaverIdleSeconds(const std::string& display) {
    Display* connection = XOpenDisplay(display.c_str());
    if (!connection) return std::nullopt;
    std::optional<double> seconds;
    int eventBase = 0;
    int errorBase = 0;
    if (XScreenSaverQueryExtension(connection, &eventBase, &errorBase)) {
        XScreenSaverInfo* info = XScreenSaverAllocInfo();
        if (info && XScreenSaverQueryInfo(connection, DefaultRootWindow(connection), info)) {
            seconds = static_cast<double>(info->idle) / 1000.0;
        }
        if (info) XFree(info);
    }
    XCloseDisplay(connection);
    return seconds;
}

}  // namespace tessarine
