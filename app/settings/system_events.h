#pragma once

#include <QObject>

#include <memory>

namespace tessarine {

// Holds a system sleep or power-off back while it lives; dropping the last
// copy lets the system go on.
using SleepDelay = std::shared_ptr<void>;

// The session and power events that automatic ejection follows, emitted on
// the main thread. Each locked period gives one screenLocked.
class SystemEvents : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    void willSleep(SleepDelay delay);
    void didWake();
    void sessionResignedActive();
    void sessionBecameActive();
    void willPowerOff(SleepDelay delay);
    void screenLocked();
    void screenUnlocked();
};

}  // namespace tessarine
