/*
 * Forwards the notification centre's questions to the desktop: focus to Qt, permission and
 * delivery to the notifications object, and the stored record to a worker.
 */
#include "app/settings/live/desktop_notification_hooks.h"

#include <QGuiApplication>

#include "app/runtime/blocking_work.h"
#include "app/settings/live/desktop_notifications.h"

namespace tessarine {

bool DesktopNotificationHooks::isApplicationActive() {
    // Without a GUI application object the cast gives null, and the focus state is not asked.
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) &&
           QGuiApplication::applicationState() == Qt::ApplicationActive;
}

QCoro::Task<bool> DesktopNotificationHooks::authorizationGranted() { return notifications_.authorizationGranted(); }

QCoro::Task<> DesktopNotificationHooks::deliver(ImportantNotificationMessage message) {
    return notifications_.deliver(std::move(message));
}

QCoro::Task<std::optional<PendingImportantNotificationRecord>> DesktopNotificationHooks::takePending() {
    // Captures the store itself rather than this object, so the work needs only the store to stay
    // alive.
    return runBlockingWork(WorkPriority::utility, [&store = store_] { return store.take(); });
}

void DesktopNotificationHooks::appendLog(const std::string& line) { appendLog_(line); }

}  // namespace tessarine
