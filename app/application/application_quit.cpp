// The one quit flow: wait for running work, eject, keep or forget what the
// next launch reopens, sign out of the cloud when asked, and only then end.
// A logout or power-off asks nothing and is held up by nothing; what it left
// undone is recorded for the next launch.

#include <QCoreApplication>

#include "app/application/application_controller.h"
#include "app/runtime/error_texts.h"
#include "app/runtime/owned_task.h"
#include "app/ui/dialogs/alert_presenter.h"

namespace tessarine {
namespace {

QString quitText(const char* text) { return QCoreApplication::translate("Quit", text); }

// Joins the volume names for the log: failures for "A" and "B" give "A, B", and an empty list
// gives an empty string.
std::string joinedNames(const std::vector<VolumeEjectFailure>& failures) {
    std::string names;
    for (const VolumeEjectFailure& failure : failures) names += (names.empty() ? "" : ", ") + failure.volume.name;
    return names;
}

}  // namespace

void ApplicationController::requestTermination() {
    if (launchBlock_) {
        parts_.hooks.replyToTermination(true);
        return;
    }
    // One flow serves all requests. quitting_ stays set until cancelQuit() clears it, so a second
    // request during the flow does nothing here.
    if (quitting_) return;
    quitting_ = true;
    parts_.windows.dismissStorageSetup(false);
    parts_.volumes.setTerminating(true);
    startOwnedTask(this, [](TaskOwner<ApplicationController> self) { return self->quit(); });
}

void ApplicationController::requestPowerOffTermination(SleepDelay delay) {
    // Keeps the first delay it is given; a later one is let go when this call returns.
    if (delay && !powerOffDelay_) powerOffDelay_ = std::move(delay);
    // Must come before requestTermination(), because quit() reads this flag to choose its path.
    // When an ordinary quit is still waiting for automatic ejection, the flag also turns that quit
    // into a power-off.
    parts_.hooks.setSystemPowerOffInProgress(true);
    requestTermination();
}

// Takes back what the two request methods set, before the reply goes out, so that a later quit
// request starts a fresh flow.
void ApplicationController::cancelQuit() {
    parts_.hooks.setSystemPowerOffInProgress(false);
    parts_.volumes.setTerminating(false);
    quitting_ = false;
    endQuit(false);
}

void ApplicationController::endQuit(bool terminate) {
    // Automatic ejection stops only for a real end; after a cancelled quit it goes on running.
    if (terminate) willTerminate();
    // The system's shutdown waits no longer than the flow.
    powerOffDelay_.reset();
    parts_.hooks.replyToTermination(terminate);
}

// A failed save is logged and not passed on, so it cannot stop the logout that asked for it.
QCoro::Task<> ApplicationController::savePendingLogoutNotification(int64_t failedEjectionCount,
                                                                   bool cleanupDidNotFinish) {
    const TaskOwner<ApplicationController> self(this);
    std::optional<std::string> failure;
    try {
        co_await parts_.hooks.savePendingLogoutNotification(failedEjectionCount, cleanupDidNotFinish);
    } catch (const std::exception& error) {
        failure = userFacingErrorText(error);
    }
    if (failure) self->parts_.volumes.appendLog("pending logout notification could not be saved: " + *failure);
}

void ApplicationController::showMountInProgressAlert() {
    showAlert(quitText("A storage is still being opened"),
              quitText("Wait for the current mount operation to finish, then quit again."));
}

// Each refusal or failure that stops an ordinary quit leaves through cancelQuit(); only the last
// line ends the process. The sequence matters: steps that may cancel come first, and those that
// sign out or remove cloud data come after them.
QCoro::Task<> ApplicationController::quit() {
    const TaskOwner<ApplicationController> self(this);
    ApplicationHooks& hooks = parts_.hooks;
    ApplicationVolumes& volumes = parts_.volumes;
    co_await hooks.awaitAutomaticEjection();
    self.get();

    // Read once, after the first wait, so the whole flow keeps to one path.
    const bool powerOff = hooks.systemPowerOffInProgress();
    const bool idle = co_await volumes.waitUntilIdleBeforeQuit();
    self.get();
    if (!idle) {
        if (!powerOff) {
            showMountInProgressAlert();
            cancelQuit();
            co_return;
        }
        volumes.appendLog("logout or power off continues while a storage operation is still finishing");
        // Zero because no ejection has been tried yet; true records that the clean-up was cut
        // short.
        co_await savePendingLogoutNotification(0, true);
        self.get();
    }

    // Taken after the idle wait, so a mount that finished during it is included. The records and
    // the ejection both use this one list.
    const std::vector<MountedVolume> mounted = volumes.volumes();
    const bool storageLogOut = hooks.storageQuitLogsOut();
    const bool cloudLogOut = hooks.cloudQuitLogsOut();

    std::vector<MountedStorageRestoreRecord> records;
    // Collected while the storages are still mounted, but stored only after the ejection, so a
    // quit cancelled there has not written a new snapshot. When the storage credentials are to be
    // forgotten, no records are needed.
    if (!storageLogOut) records = co_await volumes.collectRestoreOnLaunchRecords(mounted);
    self.get();

    if (powerOff) {
        const std::vector<VolumeEjectFailure> failures = co_await volumes.ejectAllQuietly(mounted);
        self.get();
        if (!failures.empty()) {
            volumes.appendLog("logout or power off continues without force eject; busy storages remain mounted: " +
                              joinedNames(failures));
            // With five storages mounted and two busy, this records 2 and false, and the flow goes
            // on.
            co_await savePendingLogoutNotification(static_cast<int64_t>(failures.size()), false);
            self.get();
        }
    } else {
        const EjectOutcome outcome = co_await volumes.ejectForQuit(mounted);
        self.get();
        if (outcome.kind == EjectOutcome::Kind::cancelled) {
            cancelQuit();
            co_return;
        }
        if (outcome.kind == EjectOutcome::Kind::failures) {
            showEjectFailuresAlert(outcome.failures, parts_.alerts);
            cancelQuit();
            co_return;
        }
    }

    if (storageLogOut) {
        co_await volumes.clearRestoreOnLaunchSnapshot();
    } else {
        std::optional<std::string> failure;
        try {
            co_await volumes.saveRestoreOnLaunchSnapshot(records);
        } catch (const std::exception& error) {
            failure = userFacingErrorText(error);
        }
        self.get();
        // The same failure has two outcomes: a power-off logs it, records it for the next launch
        // and continues, while an ordinary quit shows it and is cancelled.
        if (failure && powerOff) {
            volumes.appendLog("logout or power off cleanup warning: automatic-reopen records could not be saved: " +
                              *failure);
            co_await savePendingLogoutNotification(0, true);
            self.get();
        } else if (failure) {
            showAlert(quitText("The encrypted storages could not be saved for automatic reopening"),
                      QString::fromStdString(*failure));
            cancelQuit();
            co_return;
        }
    }
    self.get();

    // Reached only when nothing can cancel the quit any more, so a user who cancels stays signed
    // in. This setting is independent of the one for storages.
    if (cloudLogOut) {
        // Google is the one provider with a sign-out of its own.
        co_await hooks.googleSignOut();
        co_await hooks.removeAllCloudCredentials();
        self.get();
    }
    // Done on every completed quit, with or without a sign-out.
    co_await hooks.tearDownCloudDomain();
    self.get();
    const int64_t removed = co_await hooks.removeCloudBootstrapTemporaries();
    self.get();
    if (removed > 0) volumes.appendLog("removed " + std::to_string(removed) + " cloud bootstrap cache item(s) on quit");
    co_await volumes.removeExpiredCloudBootstrapCache();
    self->endQuit(true);
}

}  // namespace tessarine
