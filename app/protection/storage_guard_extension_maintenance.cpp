/*
 * Works out whether the guard service is registered, running and of the bundled version, and keeps
 * the answer in setupRegistration_. A refresh object calls inspect, and the boolean handed back
 * through the completion says whether another look is wanted. Each inspection gathers its facts in
 * one piece of blocking work, then evaluateUnit decides from them and may submit an activation.
 * While a replacement is pending, awaitingInstanceChange_ and previousInstance_ carry over from
 * one inspection to the next. When the bundled version is registered at last, evaluateReadiness
 * polls until an instance other than the remembered one reports ready.
 */
#include "app/protection/storage_guard_extension_maintenance.h"

#include <exception>
#include <filesystem>
#include <string>
#include <utility>

#include "app/protection/live_extension_maintenance_services.h"
#include "app/protection/storage_guard_extension_versions.h"
#include "app/runtime/blocking_work.h"
#include "base/errors/platform_error.h"
#include "platform/log/unified_log.h"
#include "platform/process/run_process.h"

// Tasks are made in a statement of their own and then awaited: g++ 12
// destroys the temporaries of a co_await expression twice. Every step that
// resumes after an await first checks that the maintenance object still exists.

namespace tessarine {
namespace {

using SetupState = StorageGuardExtensionMaintenance::SetupState;

void upgradeLog(LogLevel level, const std::string& message) {
    unifiedLog(kGuardUpgradeSubsystem, kGuardUpgradeCategory, level, message);
}

// Settled and connected: what an updated service must report before it counts.
bool readyAfterUpdate(const StorageGuardStatus& status) {
    // Both switches must be known and equal, but they may both be off: false and false is settled,
    // while desired true with applied false is still changing. The presence tests come first
    // because the last comparison dereferences both.
    return status.backendConnected && status.subscriptionsVerified && status.desiredEnabled && status.appliedEnabled &&
           *status.desiredEnabled == *status.appliedEnabled;
}

}  // namespace

// Everything a lookup learns in one piece of blocking work.
struct StorageGuardExtensionMaintenance::Look {
    // When this is false the lookup stops, and the other fields keep their defaults.
    bool systemd = false;
    GuardServiceUnit unit;
    // Filled, like `running`, only for a unit that is enabled and active.
    std::optional<StorageGuardVersion> registered;
    RunningGuardBinary running = RunningGuardBinary::unknown;
};

StorageGuardExtensionMaintenance::StorageGuardExtensionMaintenance(std::unique_ptr<Services> services)
    : services_(std::move(services)) {}

// The object has to be owned by a shared_ptr: without one, weak_from_this gives an empty pointer
// and every inspection would end at once.
std::shared_ptr<StorageGuardExtensionMaintenance> StorageGuardExtensionMaintenance::make(
    std::unique_ptr<Services> services) {
    return std::shared_ptr<StorageGuardExtensionMaintenance>(new StorageGuardExtensionMaintenance(std::move(services)));
}

StorageGuardExtensionMaintenance& StorageGuardExtensionMaintenance::shared() {
    static const std::shared_ptr<StorageGuardExtensionMaintenance> instance =
        make(std::make_unique<LiveExtensionMaintenanceServices>());
    return *instance;
}

void StorageGuardExtensionMaintenance::requestRefresh() {
    // Built on first use, not in the constructor, where weak_from_this would still be empty.
    if (!refresh_) {
        refresh_ = std::make_unique<StorageGuardExtensionRefresh>(
            services_->clock, [weak = weak_from_this()](std::function<void(bool)> completion) {
                if (auto self = weak.lock()) {
                    self->inspect(std::move(completion));
                } else {
                    // The completion is answered even when the object is gone, so the refresh is
                    // not left without a reply.
                    completion(false);
                }
            });
    }
    refresh_->trigger();
}

void StorageGuardExtensionMaintenance::inspect(std::function<void(bool)> completion) {
    // A completion still waiting belongs to an inspection that is dropped.
    inspectionCompletion_ = std::move(completion);
    // The new number disowns an earlier inspection: if 4 is still running, this one becomes 5, and
    // endInspection for 4 returns without touching the completion stored above.
    runInspection(weak_from_this(), ++inspectionID_);
}

void StorageGuardExtensionMaintenance::endInspection(uint64_t inspection, bool again) {
    if (inspection != inspectionID_) return;
    // Taken out and cleared before the call, so a completion that starts another inspection can
    // store its own without losing it.
    auto completion = std::move(inspectionCompletion_);
    inspectionCompletion_ = nullptr;
    if (completion) completion(again);
}

// The outermost task, which inspect starts without awaiting, so an ordinary exception is logged
// here instead of reaching a caller. It holds a weak pointer, so a suspended inspection does not
// keep the object alive.
QCoro::Task<> StorageGuardExtensionMaintenance::runInspection(std::weak_ptr<StorageGuardExtensionMaintenance> weak,
                                                              uint64_t inspection) {
    // Stays false when the inspection throws, so an error does not ask for another look.
    bool again = false;
    try {
        // Alive until the inspection's first suspension, which checks again.
        StorageGuardExtensionMaintenance* self = weak.lock().get();
        if (!self) co_return;
        auto inspecting = self->inspection(weak);
        again = co_await std::move(inspecting);
    } catch (const std::exception& error) {
        upgradeLog(LogLevel::error, std::string("Guard inspection ended early: ") + error.what());
    }
    if (auto self = weak.lock()) self->endInspection(inspection, again);
}

// Unless the launcher named the service, the application must sit in the guard's own directory.
// The comparison is purely textual: /x/a/../b/app and /x/b/guard both give /x/b, but symbolic
// links are not resolved.
bool StorageGuardExtensionMaintenance::runsFromInstalledPath() const {
    if (services_->serviceNamedByLauncher) return true;
    const std::filesystem::path application(services_->applicationExecutable);
    const std::filesystem::path guard(services_->serviceManager.configuration().guardExecutable);
    if (!application.is_absolute() || !guard.is_absolute()) return false;
    return application.lexically_normal().parent_path() == guard.lexically_normal().parent_path();
}

QCoro::Task<bool> StorageGuardExtensionMaintenance::inspection(std::weak_ptr<StorageGuardExtensionMaintenance> weak) {
    if (!runsFromInstalledPath()) {
        setupRegistration_ = SetupState::unavailable;
        co_return false;
    }
    // Without both parts of the bundled version there is nothing to compare the registered one
    // with.
    if (services_->bundled.build.empty() || services_->bundled.marketing.empty()) {
        setupRegistration_ = SetupState::unavailable;
        upgradeLog(LogLevel::error, "Bundled guard identity or version is unavailable");
        co_return false;
    }
    // A remembered instance only has meaning while a replacement is awaited. Kept longer, it could
    // make evaluateReadiness ignore a service that is perfectly current.
    if (!awaitingInstanceChange_) previousInstance_.reset();
    verificationAttempts_ = 0;
    registeredVersionVerified_ = false;

    // The manager is captured by copy, so the blocking work never touches this object, which may
    // be destroyed meanwhile.
    auto lookUp = [manager = services_->serviceManager] {
        Look look;
        look.systemd = manager.running();
        if (!look.systemd) return look;
        look.unit = manager.showUnit();
        if (look.unit.enabledAndActive()) {
            look.registered = manager.installedVersion();
            look.running = manager.runningBinary(look.unit.mainPID);
        }
        return look;
    };
    std::optional<Look> look;
    std::exception_ptr failure;
    try {
        auto looking = runBlockingWork(WorkPriority::utility, lookUp);
        look = co_await std::move(looking);
    } catch (...) {
        // Kept for later so that the expiry check below comes before any member is touched, on
        // failure as well.
        failure = std::current_exception();
    }
    if (weak.expired()) co_return false;
    if (failure) {
        // Giving up the wait also makes the next inspection forget previousInstance_.
        awaitingInstanceChange_ = false;
        setupRegistration_ = SetupState::unavailable;
        upgradeLog(LogLevel::error, "Guard activation or lookup failed; " + errorDomainAndCode(failure));
        co_return false;
    }
    if (!look->systemd) {
        auto deciding = statusAloneDecides(weak);
        co_return co_await std::move(deciding);
    }
    auto evaluating = evaluateUnit(weak, std::move(*look));
    co_return co_await std::move(evaluating);
}

// Used when there is no systemd to ask. No version is compared, so the result is either enabled or
// unavailable, and no further look is requested.
QCoro::Task<bool> StorageGuardExtensionMaintenance::statusAloneDecides(
    std::weak_ptr<StorageGuardExtensionMaintenance> weak) {
    auto reading = readStatus();
    const std::optional<StorageGuardStatus> status = co_await std::move(reading);
    if (weak.expired()) co_return false;
    setupRegistration_ = status && readyAfterUpdate(*status) ? SetupState::enabled : SetupState::unavailable;
    co_return false;
}

// The cases are tried in order: not installed, not active, stale process, older than the bundled
// version, and finally settled. True asks for another look because something still has to change;
// false ends the matter for now.
QCoro::Task<bool> StorageGuardExtensionMaintenance::evaluateUnit(std::weak_ptr<StorageGuardExtensionMaintenance> weak,
                                                                 Look look) {
    if (!look.unit.installed()) {
        // The application cannot install the unit: nothing to wait for.
        awaitingInstanceChange_ = false;
        setupRegistration_ = SetupState::unavailable;
        upgradeLog(LogLevel::error, "No current guard registration; the guard unit is not installed");
        co_return false;
    }
    if (!look.unit.enabledAndActive()) {
        setupRegistration_ = SetupState::needsApproval;
        // As at a first install; a masked unit is an administrator's choice.
        if (!activationSubmitted_ && look.unit.loadState == "loaded") {
            upgradeLog(LogLevel::notice, "No current guard registration; requesting activation from installed app");
            auto activating = submitActivation(weak, true);
            if (const bool activated = co_await std::move(activating); activated && !weak.expired()) {
                // Any instance that answers now is the new one.
                previousInstance_.reset();
                // With this set, the nested inspection goes on to the readiness check once the
                // version matches, instead of returning early.
                awaitingInstanceChange_ = true;
                // The recursion is bounded: submitActivation has set activationSubmitted_, so the
                // nested pass cannot submit again.
                auto inspecting = inspection(weak);
                co_return co_await std::move(inspecting);
            }
            if (weak.expired()) co_return false;
        }
        if (!observingPermission_)
            upgradeLog(LogLevel::notice, "Guard permission not ready; observing registration without activation");
        // Limits the notice above to once per wait; it is cleared when the unit is found active.
        observingPermission_ = true;
        co_return true;
    }
    const StorageGuardVersion& registered = *look.registered;
    // Any difference counts as outdated here, including a registered version newer than the
    // bundled one. The direction is only looked at further down.
    setupRegistration_ = registered == services_->bundled ? SetupState::enabled : SetupState::outdated;
    if (observingPermission_) {
        upgradeLog(LogLevel::notice, "Guard permission change detected; rechecking bundled version");
        observingPermission_ = false;
    }
    // A matching version on disk is not enough, since the process may still run the replaced
    // binary. This therefore overrides the state set above.
    if (look.running == RunningGuardBinary::stale) {
        setupRegistration_ = SetupState::restartRequired;
        if (!awaitingInstanceChange_) {
            upgradeLog(LogLevel::notice, "Running guard is not the installed binary; restart required");
            awaitingInstanceChange_ = true;
            // The instance has to be read before the activation below, while the old process can
            // still answer for itself.
            auto remembering = rememberRunningInstance(weak);
            co_await std::move(remembering);
            if (weak.expired()) co_return false;
        }
        if (!activationSubmitted_) {
            // Success leads to a fresh look straight away; otherwise the function falls through
            // and asks for a later one.
            auto activating = submitActivation(weak, false);
            if (const bool activated = co_await std::move(activating); activated && !weak.expired()) {
                auto inspecting = inspection(weak);
                co_return co_await std::move(inspecting);
            }
        }
        co_return true;
    }
    if (isNewerExtensionVersion(services_->bundled, registered)) {
        // An administrator installs the update; the application waits for it.
        if (!awaitingInstanceChange_) {
            upgradeLog(LogLevel::notice, "Guard update candidate; installed=" + registered.build +
                                             " bundled=" + services_->bundled.build);
            awaitingInstanceChange_ = true;
            auto remembering = rememberRunningInstance(weak);
            co_await std::move(remembering);
        }
        co_return true;
    }
    // No replacement was pending, so the state chosen above stands without polling the service.
    if (!awaitingInstanceChange_) co_return false;
    awaitingInstanceChange_ = false;
    // The wait ends even without a match. With 2 bundled and 3 registered, the state is outdated
    // but no update is due, so this is logged as an error.
    if (setupRegistration_ != SetupState::enabled) {
        upgradeLog(LogLevel::error, "Guard replacement completed but the active version is not confirmed");
        co_return false;
    }
    registeredVersionVerified_ = true;
    upgradeLog(LogLevel::notice, "Updated guard version confirmed; build=" + registered.build);
    auto evaluating = evaluateReadiness(weak);
    co_return co_await std::move(evaluating);
}

QCoro::Task<bool> StorageGuardExtensionMaintenance::submitActivation(
    std::weak_ptr<StorageGuardExtensionMaintenance> weak, bool firstInstall) {
    // Set before the request runs, so an attempt that fails also counts and is not repeated by the
    // next inspection.
    activationSubmitted_ = true;
    upgradeLog(LogLevel::notice,
               std::string("Submitting bundled guard activation; firstInstall=") + (firstInstall ? "true" : "false"));
    auto requesting = runBlockingWork(WorkPriority::utility, [manager = services_->serviceManager, firstInstall] {
        return manager.activate(firstInstall);
    });
    // This value stands if the work throws, so an exception is logged like any other result.
    int result = ProcessResult::kLaunchFailed;
    try {
        result = co_await std::move(requesting);
    } catch (...) {
    }
    if (weak.expired()) co_return false;
    upgradeLog(LogLevel::notice, "Guard activation request completed; result=" + std::to_string(result));
    co_return result == 0;
}

QCoro::Task<> StorageGuardExtensionMaintenance::rememberRunningInstance(
    std::weak_ptr<StorageGuardExtensionMaintenance> weak) {
    auto reading = readStatus();
    const std::optional<StorageGuardStatus> status = co_await std::move(reading);
    if (weak.expired()) co_return;
    // A failed read leaves it empty: any instance then counts as new.
    previousInstance_ = status ? std::optional(status->instance) : std::nullopt;
}

QCoro::Task<bool> StorageGuardExtensionMaintenance::evaluateReadiness(
    std::weak_ptr<StorageGuardExtensionMaintenance> weak) {
    // A reference of its own keeps the clock alive through a pause, even if the object goes away.
    const std::shared_ptr<Clock> clock = services_->clock;
    while (verificationAttempts_ < kMostVerificationReads) {
        ++verificationAttempts_;
        auto reading = readStatus();
        const std::optional<StorageGuardStatus> status = co_await std::move(reading);
        if (weak.expired()) co_return false;
        // The service that answered before the update does not count.
        if (status && !(previousInstance_ && *previousInstance_ == status->instance)) {
            if (readyAfterUpdate(*status)) {
                upgradeLog(LogLevel::notice, std::string("Updated guard IPC and ES are ready; enabled=") +
                                                 (*status->desiredEnabled ? "true" : "false") +
                                                 " readiness=" + rawValue(status->readiness));
                co_return false;
            }
            // More polling would not grant the permission, so the loop ends here rather than using
            // up its attempts.
            if (status->readiness == StorageGuardReadiness::needsPrivileges) {
                upgradeLog(LogLevel::error, "Updated guard needs Full Disk Access");
                co_return false;
            }
        }
        // Skips the pause after the last read: a limit of 3, for example, would mean three reads
        // and two pauses.
        if (verificationAttempts_ >= kMostVerificationReads) break;
        auto pausing = clock->sleep(kVerificationPause);
        co_await std::move(pausing);
        // An inspection begun during the pause has cleared registeredVersionVerified_, so this
        // older loop gives way to it.
        if (weak.expired() || !registeredVersionVerified_) co_return false;
    }
    upgradeLog(LogLevel::error, "Updated guard readiness is not confirmed after bounded checks");
    co_return false;
}

// Only a client failure becomes an empty result. Other exceptions pass through the awaiting tasks
// up to runInspection.
QCoro::Task<std::optional<StorageGuardStatus>> StorageGuardExtensionMaintenance::readStatus() {
    // A failed read counts as not ready yet.
    try {
        auto reading = services_->status();
        co_return co_await std::move(reading);
    } catch (StorageGuardClientFailure) {
        co_return std::nullopt;
    }
}

const char* caseName(StorageGuardExtensionMaintenance::SetupState state) noexcept {
    switch (state) {
        case SetupState::checking:
            return "checking";
        case SetupState::needsApproval:
            return "needsApproval";
        case SetupState::enabled:
            return "enabled";
        case SetupState::outdated:
            return "outdated";
        case SetupState::restartRequired:
            return "restartRequired";
        case SetupState::unavailable:
            return "unavailable";
    }
    // Reached only for a value outside the enumerators. With no default label in the switch,
    // compilers can warn when a new state is not handled.
    return "unknown";
}

}  // namespace tessarine
