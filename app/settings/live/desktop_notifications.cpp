/*
 * Talks to the desktop's notification server over the session bus. Calls go through answered(),
 * which turns an error reply into an exception, so the code after it sees only real replies.
 * Delivery depends on two remembered things: whether the server renders markup, which decides if
 * the body is escaped, and the last id per identifier, which lets a new message replace the old
 * one.
 */
#include "app/settings/live/desktop_notifications.h"

#include <QCoro/QCoroDBusPendingCall>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QStringList>
#include <QVariantMap>

#include <stdexcept>

#include "app/settings/live/logind_session.h"

namespace tessarine {

namespace {

constexpr const char* kNotificationsService = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kNotificationsInterface = "org.freedesktop.Notifications";
constexpr int kNotificationsTimeoutMs = 10000;
// The server's own expiry.
constexpr int kServerDefaultExpiry = -1;

QDBusMessage notificationsCall(const char* method) {
    return QDBusMessage::createMethodCall(kNotificationsService, kNotificationsPath, kNotificationsInterface, method);
}

// The reply, or the server's error thrown.
QCoro::Task<QDBusMessage> answered(QDBusConnection bus, QDBusMessage call) {
    QDBusMessage reply = co_await bus.asyncCall(call, kNotificationsTimeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage) throw std::runtime_error(dbusErrorText(QDBusError(reply)));
    co_return reply;
}

}  // namespace

std::string escapedNotificationMarkup(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    // One pass over the input, so the "&" of an added entity is not escaped again: "a<b & c"
    // becomes "a&lt;b &amp; c". Bytes of multi-byte UTF-8 characters never equal these three and
    // pass unchanged.
    for (char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

DesktopNotifications::DesktopNotifications(QDBusConnection session, std::string desktopEntry)
    : session_(std::move(session)), desktopEntry_(std::move(desktopEntry)) {}

QCoro::Task<> DesktopNotifications::readCapabilities() {
    const QDBusMessage reply = co_await answered(session_, notificationsCall("GetCapabilities"));
    bodyMarkup_ = reply.arguments().value(0).toStringList().contains(QStringLiteral("body-markup"));
}

QCoro::Task<bool> DesktopNotifications::authorizationGranted() {
    // The answer itself is the proof: a server that does not reply makes this throw, so false is
    // never returned.
    co_await readCapabilities();
    co_return true;
}

QCoro::Task<> DesktopNotifications::deliver(ImportantNotificationMessage message) {
    // Asked only while unknown. A failed question throws before the value is set, so the next
    // delivery asks again.
    if (!bodyMarkup_) co_await readCapabilities();
    const std::string body = *bodyMarkup_ ? escapedNotificationMarkup(message.body) : message.body;
    const auto previous = shown_.find(message.identifier);
    // An id of 0 asks the server for a new notification.
    const uint replaces = previous == shown_.end() ? 0u : previous->second;

    QDBusMessage notify = notificationsCall("Notify");
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QString::fromStdString(desktopEntry_));
    // Order and types follow the Notify signature; the id has to be unsigned to match it.
    notify << QString(kApplicationName) << replaces << QString() << QString::fromStdString(message.title)
           << QString::fromStdString(body) << QStringList() << hints << kServerDefaultExpiry;
    const QDBusMessage reply = co_await answered(session_, std::move(notify));
    bool number = false;
    const uint id = reply.arguments().value(0).toUInt(&number);
    // Stored only when the reply holds a usable id, since 0 would mean "replace nothing" next
    // time.
    if (number && id != 0) shown_[message.identifier] = id;
}

}  // namespace tessarine
