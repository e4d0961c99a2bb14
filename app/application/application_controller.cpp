/*
 * Runs the windowed application from its launch checks to its running services. launch() decides
 * once whether this process may run: a failed check stays in launchBlock_, which request handlers
 * consult before they do work, and a pass goes on to start(). start() connects the signals, starts
 * the services and then plays back the requests held in launch_. Steps that wait run as owned
 * tasks bound to this object. Whether the menu-bar window appears by itself depends on
 * receivedOpenRequest_ and on the setup state kept in parts_.windows.
 */
#include "app/application/application_controller.h"

#include "app/runtime/clock.h"
#include "app/runtime/owned_task.h"
#include "app/ui/dialogs/alert_presenter.h"
#include "app/ui/shell/command_targets.h"
#include "platform/log/unified_log.h"

#include <QCoreApplication>

namespace tessarine {

// Parts is a set of references, so everything it names must outlive the controller. Nothing runs
// before launch().
ApplicationController::ApplicationController(Parts parts, WindowedLaunchRequest launch, QObject* parent)
    : QObject(parent), parts_(std::move(parts)), launch_(std::move(launch)) {}

ApplicationController::~ApplicationController() { stop_.request_stop(); }

void ApplicationController::lifecycleLog(const std::string& line) const {
    unifiedLog(kLogSubsystem, kLogCategory, LogLevel::info, line);
}

void ApplicationController::launch() {
    if (launched_) return;
    // Set before the checks, so a call that arrives while they or the alert run returns at once.
    launched_ = true;
    const std::vector<std::string> missing = parts_.hooks.missingEntitlements();
    if (!missing.empty()) {
        // The checks form one chain: with an entitlement missing, the instance lock is not even
        // tried, and the services provider is registered only by the process that holds the lock.
        launchBlock_ = LaunchBlock{LaunchBlock::InvalidEntitlements{missing}};
    } else if (!parts_.hooks.acquireInstanceLock()) {
        launchBlock_ = LaunchBlock{LaunchBlock::DuplicateInstance{}};
    } else {
        parts_.hooks.registerServicesProvider();
    }
    if (launchBlock_) {
        // A second launch whose request the running instance took ends
        // quietly; otherwise the alert says why this one cannot run.
        const bool forwarded = std::holds_alternative<LaunchBlock::DuplicateInstance>(launchBlock_->reason) &&
                               parts_.hooks.forwardToRunningInstance();
        if (forwarded)
            lifecycleLog("another instance is running; the request was handed to it");
        else
            parts_.alerts.runModal(makeLaunchBlockAlert(*launchBlock_));
        // Goes straight to the reply instead of through quit(): start() has not run, so there is
        // nothing to eject or save.
        parts_.hooks.replyToTermination(true);
        return;
    }
    start();
}

void ApplicationController::start() {
    ApplicationHooks& hooks = parts_.hooks;
    startOwnedTask(this, [](TaskOwner<ApplicationController> self) -> QCoro::Task<> {
        co_await self->parts_.hooks.ensureFileSystemRegistration();
    });
    hooks.scheduleProtectionRefresh();
    hooks.startProtectionMonitoring();
    // Raised before the task that lowers it. In the other order, a setup that is satisfied at once
    // would leave the flag true, and delayedShow() would then never show the window.
    parts_.windows.initialSetupCheck = true;
    startOwnedTask(this, [](TaskOwner<ApplicationController> self) { return self->awaitStorageSetup(); });

    connect(&parts_.volumes, &ApplicationVolumes::volumesChanged, this,
            &ApplicationController::refreshVolumeSidebarState);
    // The signal reports later changes only, so the first snapshot is published by hand.
    refreshVolumeSidebarState();
    connect(&parts_.volumes, &ApplicationVolumes::latestWriteFailureChanged, this, [this] {
        // Read when the signal arrives and carried by value, so the queued alert shows this
        // failure even if the manager has replaced it by then.
        const std::optional<ImportantNotificationMessage> failure = parts_.volumes.latestWriteFailure();
        if (!failure) return;
        // The alert runs in a later turn, as the manager publishes from its own work.
        QMetaObject::invokeMethod(
            this,
            [this, failure] {
                showAlert(QString::fromStdString(failure->title), QString::fromStdString(failure->body));
            },
            Qt::QueuedConnection);
    });
    // The saved-password observation is savedPasswordsChanged(), bound by the owner.

    if (launch_.storageGuardNotice) receivedOpenRequest_ = true;
    // Comes after both connections above, so changes published during the start are heard. A
    // launch with a storage guard notice passes false and skips the start-up clean-up and restore.
    parts_.volumes.start(!launch_.storageGuardNotice);
    hooks.startAutomaticEjection();
    parts_.menuBar.start();
    startOwnedTask(this, [](TaskOwner<ApplicationController> self) -> QCoro::Task<> {
        co_await self->parts_.hooks.deliverPendingNotification();
    });
    startOwnedTask(this, [](TaskOwner<ApplicationController> self) { return self->delayedShow(); });

    connect(&parts_.systemEvents, &SystemEvents::willPowerOff, this,
            [this](const SleepDelay& delay) { requestPowerOffTermination(delay); });

    // What this launch was started for.
    if (launch_.service) {
        if (const std::optional<QString> refusal = performService(*launch_.service)) {
            lifecycleLog("file-manager action refused: " + refusal->toStdString());
            hooks.reportRefusedService(*refusal);
        }
    }
    if (!launch_.urls.empty()) openURLs(launch_.urls);
    if (launch_.command) performLauncherCommand(*launch_.command);
}

QCoro::Task<> ApplicationController::awaitStorageSetup() {
    const TaskOwner<ApplicationController> self(this);
    co_await parts_.windows.requireStorageSetup();
    self->parts_.windows.initialSetupCheck = false;
}

QCoro::Task<> ApplicationController::delayedShow() {
    const TaskOwner<ApplicationController> self(this);
    co_await parts_.clock.sleep(kDelayedShow, stop_.get_token());
    ApplicationController& controller = self.get();
    // Judged after the wait, not before it. A storage file opened at 100 ms has set
    // receivedOpenRequest_ by the 400 ms check, so the menu-bar window stays away.
    if (controller.receivedOpenRequest_ || controller.parts_.windows.initialSetupCheck ||
        controller.parts_.windows.hasSetupWindow())
        co_return;
    controller.parts_.menuBar.show();
}

void ApplicationController::didBecomeActive() {
    // An activation before launch(), or in a blocked launch, is only logged.
    if (!launchBlock_ && launched_) {
        parts_.hooks.scheduleProtectionRefresh();
        if (parts_.windows.hasSetupWindow()) parts_.windows.refreshStorageSetup();
    }
    lifecycleLog("applicationDidBecomeActive; " + parts_.menuBar.stateDescription());
}

void ApplicationController::didResignActive() {
    lifecycleLog("applicationDidResignActive; " + parts_.menuBar.stateDescription());
}

void ApplicationController::reopen() {
    if (launchBlock_) return;
    parts_.menuBar.show();
}

// endQuit(true) also calls this, before it replies that the process may end.
void ApplicationController::willTerminate() { parts_.hooks.stopAutomaticEjection(); }

void ApplicationController::savedPasswordsChanged() { refreshVolumeSidebarState(); }

// Takes the volume list now and publishes that copy in a task; a change made meanwhile arrives
// through its own volumesChanged.
void ApplicationController::refreshVolumeSidebarState() {
    std::vector<MountedVolume> volumes = parts_.volumes.volumes();
    startOwnedTask(this, [volumes = std::move(volumes)](TaskOwner<ApplicationController> self) -> QCoro::Task<> {
        co_await self->parts_.hooks.publishSidebarState(volumes);
    });
}

void ApplicationController::showAlert(const QString& title, const QString& message) {
    AlertContent alert;
    alert.style = AlertContent::Style::warning;
    alert.message = title;
    alert.informativeText = message;
    alert.buttons = {AlertButton{QCoreApplication::translate("Application", "OK"), true}};
    parts_.alerts.runModal(alert);
}

}  // namespace tessarine
