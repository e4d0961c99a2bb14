/*
 * Builds the logind messages but sends none: the caller sends sessionLookup(), then passes the
 * path from its reply to sessionProperties(). The other two helpers turn D-Bus values and errors
 * into plain ones.
 */
#include "app/settings/live/logind_session.h"

#include <QDBusVariant>

#include <unistd.h>

#include <cstdlib>

namespace tessarine::logind {

QDBusMessage sessionLookup() {
    const char* id = std::getenv("XDG_SESSION_ID");
    // An empty variable counts as unset.
    if (id && *id) {
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kManagerPath, kManagerInterface, "GetSession");
        call << QString::fromUtf8(id);
        return call;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kManagerPath, kManagerInterface, "GetSessionByPID");
    // The cast matters: logind expects an unsigned 32-bit number, and a signed one would be sent
    // with another signature.
    call << static_cast<uint>(getpid());
    return call;
}

QDBusMessage sessionProperties(const QString& path) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, path, kPropertiesInterface, "GetAll");
    call << QString::fromLatin1(kSessionInterface);
    return call;
}

QVariant unwrapped(const QVariant& value) {
    // Takes off one layer only; other values pass unchanged.
    if (value.metaType() == QMetaType::fromType<QDBusVariant>()) return value.value<QDBusVariant>().variant();
    return value;
}

}  // namespace tessarine::logind

namespace tessarine {

std::string dbusErrorText(const QDBusError& error) {
    const QString text = error.message().isEmpty() ? error.name() : error.message();
    return text.toStdString();
}

}  // namespace tessarine
