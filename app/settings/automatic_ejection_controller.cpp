/*
 * Turns system events and an idle check into ejections, with one run at a time that later callers
 * join. Screen lock and the inactivity timer start a run directly on the main actor. Sleep and
 * session switch go through the serial queue instead, where a handler posts the run back to the
 * main actor and blocks until it ends, the deadline passes or the controller goes. The queue
 * generation drops handlers that have not begun, and the shared wait state releases one that is
 * already blocked.
 */
#include "app/settings/automatic_ejection_controller.h"

#include <QPointer>

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "app/runtime/clock.h"
#include "app/runtime/owned_task.h"
#include "app/volumes/important_notification_message.h"
#include "platform/dispatch/serial_queue.h"

namespace tessarine {

// What the deadline handlers on the queue wait for; closed once the
// controller goes, which lets every waiting handler return.
struct AutomaticEjectionController::DeadlineWait {
    // Guards `closed` and also the two flags of each DeadlineOutcome, since the waiting handler
    // tests all three together.
    std::mutex lock;
    std::condition_variable changed;
    bool closed = false;
};

namespace {

using Controller = AutomaticEjectionController;

// Shared by the blocked handler and the two tasks it posts, so it lives until the last of them
// lets go. A stop on `sleep` ends the deadline timer early.
struct DeadlineOutcome {
    bool ended = false;
    bool timedOut = false;
    std::stop_source sleep;
};

// The coroutine frame owns the hooks and knows the controller only through a QPointer, so a run
// can finish after the controller has gone.
QCoro::Task<Controller::Failures> runAutomaticEjection(std::shared_ptr<AutomaticEjectionHooks> hooks,
                                                       AutomaticEjectionReason reason,
                                                       QPointer<Controller> controller) {
    const std::string name(automaticEjectionLogName(reason));
    hooks->appendLog("automatic ejection started: " + name);
    QCoro::Task<Controller::Failures> ejecting = hooks->ejectAll();
    Controller::Failures failures = co_await std::move(ejecting);
    if (failures.empty()) {
        hooks->appendLog("automatic ejection completed: " + name);
        co_return failures;
    }
    std::string names;
    for (const VolumeEjectFailure& failure : failures) {
        if (!names.empty()) names += ", ";
        names += failure.volume.name;
    }
    hooks->appendLog("automatic ejection left busy storages mounted (" + name + "): " + names);
    // At logout the termination path reports what remains, at the next launch.
    const bool atLogout =
        reason == AutomaticEjectionReason::sessionSwitch && controller && controller->systemPowerOffInProgress();
    // The power-off flag was read after the ejection, so a logout announced during a
    // session-switch run also silences this notification. Runs for other reasons notify whatever
    // the flag says.
    if (!atLogout) hooks->notifyFailures(reason, static_cast<int64_t>(failures.size()));
    co_return failures;
}

}  // namespace

AutomaticEjectionController::AutomaticEjectionController(std::shared_ptr<AutomaticEjectionHooks> hooks, Clock& clock,
                                                         SystemEvents& events, QObject* parent)
    : QObject(parent),
      hooks_(std::move(hooks)),
      clock_(clock),
      events_(events),
      systemEventQueue_(std::make_unique<SerialQueue>(kSystemEventQueueLabel)),
      queueGeneration_(std::make_shared<std::atomic<uint64_t>>(0)),
      waits_(std::make_shared<DeadlineWait>()) {}

AutomaticEjectionController::~AutomaticEjectionController() {
    {
        // Done before the queue is released: `closed` frees a handler blocked in its wait, and the
        // new generation makes those still queued return without touching the controller.
        std::lock_guard guard(waits_->lock);
        waits_->closed = true;
        ++*queueGeneration_;
    }
    waits_->changed.notify_all();
    systemEventQueue_.reset();
}

void AutomaticEjectionController::start() {
    if (started_) return;
    started_ = true;
    observers_.push_back(connect(&events_, &SystemEvents::willSleep, this, [this](SleepDelay delay) {
        queueBeforeDeadline(AutomaticEjectionReason::sleep, std::move(delay));
    }));
    observers_.push_back(connect(&events_, &SystemEvents::sessionResignedActive, this,
                                 [this] { queueBeforeDeadline(AutomaticEjectionReason::sessionSwitch, nullptr); }));
    observers_.push_back(
        connect(&events_, &SystemEvents::willPowerOff, this, [this](const SleepDelay&) { noteSystemPowerOff(); }));
    observers_.push_back(
        connect(&events_, &SystemEvents::sessionBecameActive, this, [this] { noteSessionBecameActive(); }));
    observers_.push_back(connect(&events_, &SystemEvents::didWake, this, [this] { resetIdlePeriod(); }));
    observers_.push_back(connect(&events_, &SystemEvents::screenLocked, this, [this] {
        startOwnedTask(this, [](TaskOwner<Controller> owner) -> QCoro::Task<> {
            QCoro::Task<Failures> run = owner->ejectAutomatically(AutomaticEjectionReason::screenLocked);
            co_await std::move(run);
        });
    }));
    observers_.push_back(connect(&events_, &SystemEvents::screenUnlocked, this, [this] { resetIdlePeriod(); }));
    // The threshold is tested only on these ticks, so with 15 minutes set an ejection starts up to
    // about 15 seconds after the 900th idle second.
    inactivityTimer_ = clock_.repeating(kInactivityCheckInterval, [this] {
        startOwnedTask(this, [](TaskOwner<Controller> owner) -> QCoro::Task<> {
            QCoro::Task<> check = owner->checkInactivity();
            co_await std::move(check);
        });
    });
}

void AutomaticEjectionController::stop() {
    if (!started_) return;
    started_ = false;
    inactivityTimer_.reset();
    // Without this a later start would connect every handler a second time, and each event would
    // be handled twice.
    for (const QMetaObject::Connection& observer : observers_) disconnect(observer);
    observers_.clear();
    ++*queueGeneration_;
}

void AutomaticEjectionController::queueBeforeDeadline(AutomaticEjectionReason reason, SleepDelay delay) {
    // Read when the event arrives, not when the handler runs. A handler queued at generation 0
    // finds 1 after a stop and returns; the counter is captured by shared pointer, so that test
    // needs no controller.
    const uint64_t generation = *queueGeneration_;
    systemEventQueue_->async([this, reason, generation, current = queueGeneration_, delay = std::move(delay)] {
        if (*current != generation) return;
        ejectBeforeDeadline(reason);
    });
}

QCoro::Task<Controller::Failures> AutomaticEjectionController::ejectAutomatically(AutomaticEjectionReason reason) {
    // Tested before joining, so a reason that is switched off gets an empty answer even while a
    // run for another reason is in progress.
    if (!hooks_->settings().governs(reason)) co_return Failures{};
    if (!hooks_->hasMountedVolumes()) co_return Failures{};
    if (task_) {
        hooks_->appendLog("automatic ejection for " + std::string(automaticEjectionLogName(reason)) +
                          " joined an operation already in progress");
        // The joiner gets the failures of the whole run, but the log and any notification name the
        // reason that started it.
        const SharedTask<Failures> running = *task_;
        co_return co_await running;
    }

    const SharedTask<Failures> run(runAutomaticEjection(hooks_, reason, QPointer<Controller>(this)));
    // Stored before the await below, so a call that arrives while the run is suspended joins it.
    task_ = run;
    const QPointer<Controller> self(this);
    Failures failures;
    std::exception_ptr failure;
    try {
        failures = co_await run;
    } catch (...) {
        // Held back so that `task_` is cleared on failure too; otherwise later calls would join
        // the finished run and no new ejection could start.
        failure = std::current_exception();
    }
    if (self) self->task_.reset();
    if (failure) std::rethrow_exception(failure);
    co_return failures;
}

QCoro::Task<> AutomaticEjectionController::checkInactivity() {
    if (!hooks_->settings().ejectAfterInactivity) {
        attemptedDuringCurrentIdlePeriod_ = false;
        co_return;
    }
    const QPointer<Controller> self(this);
    QCoro::Task<double> asking = hooks_->idleSeconds();
    const double idle = co_await std::move(asking);
    if (!self) co_return;

    // Read again because the user may have changed the switch or the minutes while the idle time
    // was awaited.
    const AutomaticEjectionSettings settings = hooks_->settings();
    if (settings.ejectAfterInactivity && idle >= static_cast<double>(settings.inactivityMinutes * 60)) {
        if (attemptedDuringCurrentIdlePeriod_) co_return;
        // Leaves the attempt unmarked, so a storage mounted later in the same idle period is still
        // ejected by a following check.
        if (!hooks_->hasMountedVolumes()) co_return;
        // Set before the await, so the next tick does not ask for another run while this one
        // lasts.
        attemptedDuringCurrentIdlePeriod_ = true;
        QCoro::Task<Failures> run = ejectAutomatically(AutomaticEjectionReason::inactivity);
        co_await std::move(run);
        co_return;
    }
    // Idle time below the limit ends the period: at 15 minutes, 899 seconds clears the mark and
    // 900 acts on it.
    attemptedDuringCurrentIdlePeriod_ = false;
}

// Must not run on the controller's own thread: the wait at the end would block the event loop that
// has to run the posted tasks. Passing the deadline only releases the handler; the ejection itself
// is not cancelled.
void AutomaticEjectionController::ejectBeforeDeadline(AutomaticEjectionReason reason) {
    const std::shared_ptr<DeadlineWait> waits = waits_;
    const auto outcome = std::make_shared<DeadlineOutcome>();
    std::unique_lock guard(waits->lock);
    if (waits->closed) return;
    // Posted while the controller cannot go: its end takes this lock first,
    // and events posted to it are dropped with it.
    QMetaObject::invokeMethod(
        this,
        [this, reason, waits, outcome] {
            startOwnedTask(this, [reason, waits, outcome](TaskOwner<Controller> owner) -> QCoro::Task<> {
                // Signals the end however the run ends, even with the controller gone.
                struct EndSignal {
                    std::shared_ptr<DeadlineWait> waits;
                    std::shared_ptr<DeadlineOutcome> outcome;
                    ~EndSignal() {
                        {
                            std::lock_guard guard(waits->lock);
                            outcome->ended = true;
                        }
                        waits->changed.notify_all();
                        // Wakes the deadline task at once, which then returns without logging a
                        // time-out.
                        outcome->sleep.request_stop();
                    }
                } endSignal{waits, outcome};
                QCoro::Task<Failures> run = owner->ejectAutomatically(reason);
                co_await std::move(run);
            });
            startOwnedTask(this, [reason, waits, outcome](TaskOwner<Controller> owner) -> QCoro::Task<> {
                QCoro::Task<> sleeping = owner->clock_.sleep(kSystemEventDeadline, outcome->sleep.get_token());
                co_await std::move(sleeping);
                if (outcome->sleep.stop_requested()) co_return;
                {
                    std::lock_guard guard(waits->lock);
                    if (outcome->ended) co_return;
                    outcome->timedOut = true;
                }
                waits->changed.notify_all();
                owner->hooks_->appendLog("automatic ejection did not finish before the " +
                                         std::string(automaticEjectionLogName(reason)) + " deadline");
            });
        },
        Qt::QueuedConnection);
    // The lock has been held since the `closed` test and is released only by this wait, so no
    // signal can slip in between unseen.
    waits->changed.wait(guard, [&] { return outcome->ended || outcome->timedOut || waits->closed; });
}

// Starts no ejection itself. The flag is set whatever the switch says; only the log line depends
// on it.
void AutomaticEjectionController::noteSystemPowerOff() {
    systemPowerOffInProgress_ = true;
    if (hooks_->settings().ejectWhenSwitchingUsersOrLoggingOut) {
        hooks_->appendLog("automatic ejection requested for logout or power off");
    } else {
        hooks_->appendLog("logout or power off detected; automatic security ejection is disabled");
    }
}

void AutomaticEjectionController::noteSessionBecameActive() {
    attemptedDuringCurrentIdlePeriod_ = false;
    systemPowerOffInProgress_ = false;
}

void AutomaticEjectionController::resetIdlePeriod() { attemptedDuringCurrentIdlePeriod_ = false; }

}  // namespace tessarine
