#pragma once

#include <QDBusConnection>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <string>

#include "app/settings/system_events.h"

class QDBusError;
class QDBusMessage;

namespace tessarine {

// The system events of a Linux desktop: logind on the system bus (sleep,
// power off, this session's activity and lock) and the screen saver on the
// session bus. Before a sleep or power off, the delay inhibitor held since
// start is handed to the receivers as the SleepDelay; it is taken again
// when the system wakes or the power off is cancelled. Main thread only.
class LogindSystemEvents final : public SystemEvents {
    Q_OBJECT
public:
    using Log = std::function<void(const std::string&)>;

    static constexpr const char* kInhibitWhat = "shutdown:sleep";
    static constexpr const char* kInhibitWho = "Tessarine Mount";
    static constexpr const char* kInhibitWhy = "Eject encrypted storages before sleep or shutdown";

    LogindSystemEvents(QDBusConnection system, QDBusConnection session, Log log, QObject* parent = nullptr);
    ~LogindSystemEvents() override;

    // Takes the inhibitor, finds this process's session and follows the
    // signals; a second start changes nothing.
    void start();
    // Whether an inhibitor is held for the next sleep or power off.
    bool holdsDelay() const noexcept { return static_cast<bool>(delay_); }
    // Whether this process's session was found and is followed.
    bool followsSession() const noexcept { return !sessionPath_.isEmpty(); }

private Q_SLOTS:
    void prepareForSleep(bool starting);
    void prepareForShutdown(bool starting);
    void sessionPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);
    void sessionLocked();
    void sessionUnlocked();
    void screenSaverActiveChanged(bool active);

private:
    void takeDelay();
    void followSession(const QString& path);
    void noteLocked(bool locked);
    void noteActive(bool active);
    // One line for the whole process life: logind cannot be used.
    void reportLogindUnavailable(const QDBusError& error);
    void call(const QDBusMessage& message, std::function<void(const QDBusMessage&)> answered);

    QDBusConnection system_;
    QDBusConnection session_;
    Log log_;
    bool started_ = false;
    SleepDelay delay_;
    bool takingDelay_ = false;
    QString sessionPath_;
    bool active_ = true;
    bool locked_ = false;
    bool reportedUnavailable_ = false;
};

}  // namespace tessarine
