#pragma once

#include <QCoro/QCoroTask>
#include <QDBusConnection>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "app/volumes/volume_types.h"

namespace tessarine {

// Shows important messages through the desktop's notification server
// (org.freedesktop.Notifications). A message replaces the one shown last
// under its identifier. Main actor only; the object outlives its calls.
class DesktopNotifications {
public:
    static constexpr const char* kApplicationName = "Tessarine Mount";

    // `desktopEntry`: the application's desktop file name without ".desktop".
    DesktopNotifications(QDBusConnection session, std::string desktopEntry);

    // Whether the server answers; there is no per-application permission to
    // ask for. Throws the server's D-Bus error.
    QCoro::Task<bool> authorizationGranted();
    // Throws the server's D-Bus error.
    QCoro::Task<> deliver(ImportantNotificationMessage message);

private:
    // Asks the server's capabilities and notes whether it renders markup.
    QCoro::Task<> readCapabilities();

    QDBusConnection session_;
    std::string desktopEntry_;
    std::optional<bool> bodyMarkup_;
    // The server's id of the latest notification of each identifier.
    std::map<std::string, uint32_t> shown_;
};

// `text` with "&", "<" and ">" as markup entities.
std::string escapedNotificationMarkup(const std::string& text);

}  // namespace tessarine
