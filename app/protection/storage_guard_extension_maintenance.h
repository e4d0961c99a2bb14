#pragma once

// Keeps the application in step with the protection service that systemd
// runs: whether its unit is installed, enabled and running, whether the
// running process is the installed binary, and whether that binary's
// versions match the application's own. The outcome is a setup state for the
// setup checklist. The application never installs the service. Once a run
// it asks systemd to enable and start an installed unit that is not running,
// or to restart one whose running process is not the installed binary;
// systemd asks the desktop's polkit agent for an administrator, and a person
// who declines is not asked again until the application starts anew. What
// an administrator must still do is observed every
// `StorageGuardExtensionRefresh::kInterval`, and once the running instance
// has changed to the application's version a bounded number of status reads
// confirm that it is ready. Without systemd the guard's status alone decides.
//
// Main actor only: blocking looks run on the blocking-work pool, waits on
// the injected clock. See storage_guard_async.h about the Qt headers.

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/protection/guard_service_manager.h"
#include "app/protection/storage_guard_client.h"
#include "app/protection/storage_guard_extension_refresh.h"
#include "app/runtime/clock.h"
#include "guard/protocol/guard_version.h"

namespace tessarine {

inline constexpr const char* kGuardUpgradeSubsystem = "com.ombrix.tessarinemount";
inline constexpr const char* kGuardUpgradeCategory = "guard-upgrade";

class StorageGuardExtensionMaintenance : public std::enable_shared_from_this<StorageGuardExtensionMaintenance> {
public:
    enum class SetupState { checking, needsApproval, enabled, outdated, restartRequired, unavailable };

    static constexpr int kMostVerificationReads = 10;
    static constexpr std::chrono::nanoseconds kVerificationPause = std::chrono::seconds(1);

    // What the maintenance reads and asks: the status read, and the unit,
    // clock, versions and place it judges by, plain members that whoever
    // makes the services sets.
    class Services {
    public:
        virtual ~Services() = default;

        // One status read; throws a StorageGuardClientFailure.
        virtual QCoro::Task<StorageGuardStatus> status() = 0;

        ServiceManager serviceManager{ServiceManager::Configuration{}};
        std::shared_ptr<Clock> clock;
        // The application's own versions.
        StorageGuardVersion bundled;
        // Where this application runs: it must be installed beside the service
        // binary, unless the launcher of a build tree named this build's
        // service (TESSARINE_GUARD_EXE).
        std::string applicationExecutable;
        bool serviceNamedByLauncher = false;
    };

    static std::shared_ptr<StorageGuardExtensionMaintenance> make(std::unique_ptr<Services> services);
    // The process's one instance, on the live services; made on first use.
    static StorageGuardExtensionMaintenance& shared();

    // Inspects now, unless an inspection runs; cancels a pending re-inspection.
    void requestRefresh();
    SetupState setupState() const noexcept { return setupRegistration_; }
    // Starts one inspection; the completion's Bool asks for another one later.
    void inspect(std::function<void(bool)> completion);

private:
    explicit StorageGuardExtensionMaintenance(std::unique_ptr<Services> services);

    struct Look;
    static QCoro::Task<> runInspection(std::weak_ptr<StorageGuardExtensionMaintenance> weak, uint64_t inspection);
    QCoro::Task<bool> inspection(std::weak_ptr<StorageGuardExtensionMaintenance> weak);
    QCoro::Task<bool> statusAloneDecides(std::weak_ptr<StorageGuardExtensionMaintenance> weak);
    QCoro::Task<bool> evaluateUnit(std::weak_ptr<StorageGuardExtensionMaintenance> weak, Look look);
    QCoro::Task<bool> submitActivation(std::weak_ptr<StorageGuardExtensionMaintenance> weak, bool firstInstall);
    QCoro::Task<> rememberRunningInstance(std::weak_ptr<StorageGuardExtensionMaintenance> weak);
    QCoro::Task<bool> evaluateReadiness(std::weak_ptr<StorageGuardExtensionMaintenance> weak);
    QCoro::Task<std::optional<StorageGuardStatus>> readStatus();
    bool runsFromInstalledPath() const;
    void endInspection(uint64_t inspection, bool again);

    std::unique_ptr<Services> services_;
    std::unique_ptr<StorageGuardExtensionRefresh> refresh_;
    std::function<void(bool)> inspectionCompletion_;
    uint64_t inspectionID_ = 0;
    bool observingPermission_ = false;
    // systemd was asked this run to enable and start, or to restart, the unit.
    bool activationSubmitted_ = false;
    // The running service is not the application's version yet (an update
    // candidate, or a binary replaced without a restart): the next instance
    // that runs the application's version is verified.
    bool awaitingInstanceChange_ = false;
    std::optional<Uuid> previousInstance_;
    int verificationAttempts_ = 0;
    bool registeredVersionVerified_ = false;
    SetupState setupRegistration_ = SetupState::checking;
};

const char* caseName(StorageGuardExtensionMaintenance::SetupState state) noexcept;

}  // namespace tessarine
