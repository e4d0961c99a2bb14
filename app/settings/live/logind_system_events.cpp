#include "app/settings/live/logind_system_events.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>

#include <fcntl.h>

#include <memory>

#include "app/settings/live/logind_session.h"
#include "platform/files/unique_fd.h"

namespace tessarine {

namespace {

constexpr int kLogindCallTimeoutMs = 10000;
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kScreenSaverInterface = "org.freedesktop.ScreenSaver";

}  // namespace

LogindSystemEvents::LogindSystemEvents(QDBusConnection system, QDBusConnection session, Log log, QObject* parent)
    : SystemEvents(parent), system_(std::move(system)), session_(std::move(session)), log_(std::move(log)) {}

LogindSystemEvents::~LogindSystemEvents() = default;

void LogindSystemEvents::start() {
    if (started_) return;
    started_ = true;
    if (session_.isConnected()) {
        session_.connect(QString(), kScreenSaverPath, kScreenSaverInterface, "ActiveChanged", this,
                         SLOT(screenSaverActiveChanged(bool)));
    }
    if (!system_.isConnected()) {
        reportLogindUnavailable(system_.lastError());
        return;
    }
    system_.connect(logind::kService, logind::kManagerPath, logind::kManagerInterface, "PrepareForSleep", this,
                    SLOT(prepareForSleep(bool)));
    system_.connect(logind::kService, logind::kManagerPath, logind::kManagerInterface, "PrepareForShutdown", this,
                    SLOT(prepareForShutdown(bool)));
    takeDelay();
    call(logind::sessionLookup(), [this](const QDBusMessage& reply) {
        if (reply.type() == QDBusMessage::ErrorMessage) {
            const QDBusError error(reply);
            if (error.type() == QDBusError::ServiceUnknown) {
                reportLogindUnavailable(error);
            } else {
                log_("system events: logind names no session of this process (" + dbusErrorText(error) +
                     "); session switch and session lock are not followed");
            }
            return;
        }
        followSession(reply.arguments().value(0).value<QDBusObjectPath>().path());
    });
}

void LogindSystemEvents::call(const QDBusMessage& message, std::function<void(const QDBusMessage&)> answered) {
    auto* watcher = new QDBusPendingCallWatcher(system_.asyncCall(message, kLogindCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [answered = std::move(answered)](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                answered(finished->reply());
            });
}

void LogindSystemEvents::takeDelay() {
    if (delay_ || takingDelay_) return;
    takingDelay_ = true;
    QDBusMessage inhibit =
        QDBusMessage::createMethodCall(logind::kService, logind::kManagerPath, logind::kManagerInterface, "Inhibit");
    inhibit << QString(kInhibitWhat) << QString(kInhibitWho) << QString(kInhibitWhy) << QString("delay");
    call(inhibit, [this](const QDBusMessage& reply) {
        takingDelay_ = false;
        if (reply.type() == QDBusMessage::ErrorMessage) {
            const QDBusError error(reply);
            if (error.type() == QDBusError::ServiceUnknown) {
                reportLogindUnavailable(error);
            } else {
                log_("system events: logind refused the delay inhibitor (" + dbusErrorText(error) + ")");
            }
            return;
        }
        const auto descriptor = reply.arguments().value(0).value<QDBusUnixFileDescriptor>();
        // Our own copy: the reply's closes with the reply.
        const int held = descriptor.isValid() ? fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0) : -1;
        if (held < 0) {
            log_("system events: logind answered no inhibitor descriptor");
            return;
        }
        delay_ = std::make_shared<UniqueFd>(held);
    });
}

void LogindSystemEvents::prepareForSleep(bool starting) {
    if (starting) {
        // Receivers keep the delay as long as they need it; ours goes now.
        SleepDelay handed = std::move(delay_);
        Q_EMIT willSleep(std::move(handed));
        return;
    }
    takeDelay();
    Q_EMIT didWake();
}

void LogindSystemEvents::prepareForShutdown(bool starting) {
    if (starting) {
        SleepDelay handed = std::move(delay_);
        Q_EMIT willPowerOff(std::move(handed));
        return;
    }
    // The power off was cancelled.
    takeDelay();
}

void LogindSystemEvents::followSession(const QString& path) {
    if (path.isEmpty()) return;
    sessionPath_ = path;
    system_.connect(logind::kService, path, logind::kPropertiesInterface, "PropertiesChanged", this,
                    SLOT(sessionPropertiesChanged(QString, QVariantMap, QStringList)));
    system_.connect(logind::kService, path, logind::kSessionInterface, "Lock", this, SLOT(sessionLocked()));
    system_.connect(logind::kService, path, logind::kSessionInterface, "Unlock", this, SLOT(sessionUnlocked()));
    call(logind::sessionProperties(path), [this](const QDBusMessage& reply) {
        if (reply.type() == QDBusMessage::ErrorMessage) return;
        const QVariantMap properties = qdbus_cast<QVariantMap>(reply.arguments().value(0));
        // The state at start is the reference; it triggers nothing.
        if (properties.contains("Active")) active_ = logind::unwrapped(properties.value("Active")).toBool();
        if (properties.contains("LockedHint")) {
            locked_ = locked_ || logind::unwrapped(properties.value("LockedHint")).toBool();
        }
    });
}

void LogindSystemEvents::sessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                                  const QStringList&) {
    if (interface != logind::kSessionInterface) return;
    if (changed.contains("LockedHint")) noteLocked(logind::unwrapped(changed.value("LockedHint")).toBool());
    if (changed.contains("Active")) noteActive(logind::unwrapped(changed.value("Active")).toBool());
}

void LogindSystemEvents::sessionLocked() { noteLocked(true); }

void LogindSystemEvents::sessionUnlocked() { noteLocked(false); }

void LogindSystemEvents::screenSaverActiveChanged(bool active) { noteLocked(active); }

void LogindSystemEvents::noteLocked(bool locked) {
    if (locked == locked_) return;
    locked_ = locked;
    if (locked) {
        Q_EMIT screenLocked();
    } else {
        Q_EMIT screenUnlocked();
    }
}

void LogindSystemEvents::noteActive(bool active) {
    if (active == active_) return;
    active_ = active;
    if (active) {
        Q_EMIT sessionBecameActive();
    } else {
        Q_EMIT sessionResignedActive();
    }
}

void LogindSystemEvents::reportLogindUnavailable(const QDBusError& error) {
    if (reportedUnavailable_) return;
    reportedUnavailable_ = true;
    const std::string why = dbusErrorText(error);
    log_("system events: logind is not reachable on the system bus (" + (why.empty() ? "no connection" : why) +
         "); sleep, power off, session switch and session lock are not followed");
}

}  // namespace tessarine
