#pragma once

#include <QDBusError>
#include <QDBusMessage>
#include <QString>
#include <QVariant>

#include <string>

namespace tessarine::logind {

inline constexpr const char* kService = "org.freedesktop.login1";
inline constexpr const char* kManagerPath = "/org/freedesktop/login1";
inline constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
inline constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
inline constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

// The call that names this process's login session: GetSession with
// XDG_SESSION_ID when it is set, else GetSessionByPID; answers an object path.
QDBusMessage sessionLookup();
// Properties.GetAll of the session's interface at `path`.
QDBusMessage sessionProperties(const QString& path);

// A property value as sent, without the variant wrapping D-Bus may add.
QVariant unwrapped(const QVariant& value);

}  // namespace tessarine::logind

namespace tessarine {

// A D-Bus error as a line of text: its message, else its name.
std::string dbusErrorText(const QDBusError& error);

}  // namespace tessarine
