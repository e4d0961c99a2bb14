#include "app/settings/live/shared_settings_services.h"

#include <QCoreApplication>
#include <QDBusConnection>

#include "app/runtime/clock.h"
#include "app/runtime/owned_task.h"
#include "app/settings/live/desktop_ejection_hooks.h"
#include "app/settings/live/desktop_notification_hooks.h"
#include "app/settings/live/desktop_notifications.h"
#include "app/settings/live/idle_time_sources.h"
#include "app/settings/live/logind_system_events.h"
#include "app/settings/pending_important_notification_store.h"
#include "app/volumes/system/shared_volume_manager.h"

namespace tessarine {

namespace {

void appendSharedLog(const std::string& line) { sharedVolumeManager().appendLog(line); }

}  // namespace

SystemEvents& sharedSystemEvents() {
    static LogindSystemEvents* const events = [] {
        auto* made = new LogindSystemEvents(QDBusConnection::systemBus(), QDBusConnection::sessionBus(),
                                            appendSharedLog, QCoreApplication::instance());
        made->start();
        return made;
    }();
    return *events;
}

AutomaticEjectionController& sharedAutomaticEjectionController() {
    static LiveClock clock;
    static IdleTimeSources idle(QDBusConnection::sessionBus(), QDBusConnection::systemBus(),
                                IdleTimeSources::applicationX11Display(), appendSharedLog);
    static AutomaticEjectionController* const controller = new AutomaticEjectionController(
        std::make_shared<DesktopEjectionHooks>(idle), clock, sharedSystemEvents(), QCoreApplication::instance());
    return *controller;
}

ImportantNotificationCenter& sharedImportantNotificationCenter() {
    static DesktopNotifications notifications(QDBusConnection::sessionBus(), kApplicationDesktopEntry);
    static DesktopNotificationHooks hooks(notifications, PendingImportantNotificationStore::makeDefault(),
                                          appendSharedLog);
    static ImportantNotificationCenter center = [] {
        setImportantEventSink([](const ImportantNotificationEvent& event) {
            startOwnedTask(QCoreApplication::instance(), [event](TaskOwner<QCoreApplication>) -> QCoro::Task<> {
                co_await sharedImportantNotificationCenter().post(event);
            });
        });
        return ImportantNotificationCenter(hooks);
    }();
    return center;
}

}  // namespace tessarine
