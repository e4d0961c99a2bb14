#pragma once

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/shared_task.h"
#include "app/settings/automatic_ejection_hooks.h"
#include "app/settings/automatic_ejection_settings.h"
#include "app/settings/system_events.h"
#include "app/volumes/volume_types.h"

namespace tessarine {

class Clock;
class ClockTimer;
class SerialQueue;

// Ejects every mounted storage, without force, when the screen locks, before
// sleep, when the session is switched away and after a period without input,
// each as the user's settings allow. State lives on the main actor; the
// sleep and session-switch handlers wait on a serial queue of their own.
class AutomaticEjectionController : public QObject {
    Q_OBJECT
public:
    using Failures = AutomaticEjectionHooks::Failures;

    static constexpr std::chrono::seconds kInactivityCheckInterval{15};
    static constexpr std::chrono::seconds kSystemEventDeadline{25};
    static constexpr const char* kSystemEventQueueLabel = "com.ombrix.tessarinemount.automatic-ejection";

    // `clock` and `events` outlive the controller; a run in progress holds
    // the hooks.
    AutomaticEjectionController(std::shared_ptr<AutomaticEjectionHooks> hooks, Clock& clock, SystemEvents& events,
                                QObject* parent = nullptr);
    ~AutomaticEjectionController() override;

    // Follows the system events and starts the 15-second inactivity check;
    // a second start changes nothing.
    void start();
    // Stops following them and drops handlers still queued; a run in
    // progress goes on.
    void stop();
    bool isStarted() const noexcept { return started_; }

    // Runs one ejection, or joins the one in progress and answers its
    // failures. Empty when the reason's switch is off or nothing is mounted.
    QCoro::Task<Failures> ejectAutomatically(AutomaticEjectionReason reason);
    // The timer's check: at most one inactivity ejection per idle period.
    QCoro::Task<> checkInactivity();
    // On the serial queue: starts the ejection and blocks until it ends or
    // the deadline passes, whichever is first.
    void ejectBeforeDeadline(AutomaticEjectionReason reason);

    void noteSystemPowerOff();
    void noteSessionBecameActive();
    void resetIdlePeriod();

    // The run in progress; the termination path awaits it.
    const std::optional<SharedTask<Failures>>& automaticEjectionTask() const noexcept { return task_; }
    // True once a logout, restart or shutdown was announced; the termination
    // path clears it when it cancels the termination.
    bool systemPowerOffInProgress() const noexcept { return systemPowerOffInProgress_; }
    void setSystemPowerOffInProgress(bool value) noexcept { systemPowerOffInProgress_ = value; }
    bool attemptedDuringCurrentIdlePeriod() const noexcept { return attemptedDuringCurrentIdlePeriod_; }

    SerialQueue& systemEventQueue() noexcept { return *systemEventQueue_; }

private:
    struct DeadlineWait;

    // Queues ejectBeforeDeadline; `delay` is let go when the handler returns.
    void queueBeforeDeadline(AutomaticEjectionReason reason, SleepDelay delay);

    std::shared_ptr<AutomaticEjectionHooks> hooks_;
    Clock& clock_;
    SystemEvents& events_;
    std::unique_ptr<SerialQueue> systemEventQueue_;
    std::vector<QMetaObject::Connection> observers_;
    std::unique_ptr<ClockTimer> inactivityTimer_;
    bool started_ = false;
    std::optional<SharedTask<Failures>> task_;
    bool attemptedDuringCurrentIdlePeriod_ = false;
    bool systemPowerOffInProgress_ = false;
    // Handlers queued before the latest stop (or the controller's end) do nothing.
    std::shared_ptr<std::atomic<uint64_t>> queueGeneration_;
    std::shared_ptr<DeadlineWait> waits_;
};

}  // namespace tessarine
