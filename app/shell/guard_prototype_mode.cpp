#include "app/shell/guard_prototype_mode.h"

#include <string_view>
#include <vector>

#include "app/protection/storage_guard_extension_versions.h"
#include "base/errors/platform_error.h"
#include "platform/log/unified_log.h"
#include "platform/process/run_process.h"

namespace tessarine {
namespace {

constexpr const char* kSubsystem = "com.ombrix.tessarinemount";
// What systemctl says when polkit wants a person to authenticate.
constexpr std::string_view kInteractiveAuthentication = "Interactive authentication required";

void logLine(LogLevel level, std::string_view line) { unifiedLog(kSubsystem, kGuardPrototypeCategory, level, line); }

ProcessResult systemctl(const ServiceManager& manager, std::vector<std::string> arguments) {
    return runProcess(manager.configuration().systemctl, arguments);
}

// The unit change, waiting for a person's approval when polkit asks for one.
// Throws the failure as a POSIX PlatformError.
void changeUnit(const ServiceManager& manager, const std::string& verb) {
    const std::string& unit = manager.configuration().unit;
    ProcessResult result = systemctl(manager, {"--no-ask-password", verb, "--now", unit});
    if (result.status != 0 && result.output.find(kInteractiveAuthentication) != std::string::npos) {
        logLine(LogLevel::notice, "Waiting for user approval in System Settings; ES readiness is not confirmed");
        result = systemctl(manager, {verb, "--now", unit});
    }
    if (result.status != 0) throw PlatformError::posix(result.status == ProcessResult::kLaunchFailed ? ENOEXEC : EIO);
}

void restartUnit(const ServiceManager& manager) {
    const ProcessResult result = systemctl(manager, {"--no-ask-password", "restart", manager.configuration().unit});
    if (result.status != 0) throw PlatformError::posix(EIO);
}

// The installed copy against the shipped one; the question arises only when they differ.
void answerReplacement(const ServiceManager& manager, const StorageGuardVersion& shipped) {
    StorageGuardVersion installed;
    try {
        installed = manager.installedVersion();
    } catch (const PlatformError&) {
        return;
    }
    if (installed == shipped) return;
    if (guardPrototypeReplacement({kGuardBundleIdentifier, installed}, {kGuardBundleIdentifier, shipped}) ==
        GuardReplacementAction::replace) {
        logLine(LogLevel::notice, "Replacing the explicitly requested guard prototype");
        restartUnit(manager);
    }
}

long requestResult(bool activate, const ServiceManager& manager) {
    if (!activate) return kGuardRequestCompleted;
    try {
        const GuardServiceUnit unit = manager.showUnit();
        if (manager.runningBinary(unit.mainPID) == RunningGuardBinary::stale)
            return kGuardRequestWillCompleteAfterRestart;
    } catch (const PlatformError&) {
    }
    return kGuardRequestCompleted;
}

}  // namespace

GuardReplacementAction guardPrototypeReplacement(const GuardExtensionProperties& existing,
                                                 const GuardExtensionProperties& candidate) {
    if (existing.bundleIdentifier != kGuardBundleIdentifier || candidate.bundleIdentifier != kGuardBundleIdentifier)
        return GuardReplacementAction::cancel;
    return isNewerExtensionVersion(candidate.version, existing.version) ? GuardReplacementAction::replace
                                                                        : GuardReplacementAction::cancel;
}

int runGuardPrototypeRequest(bool activate, const ServiceManager& manager, const StorageGuardVersion& shipped) {
    logLine(LogLevel::notice,
            std::string("Submitting explicit guard prototype request; activate=") + (activate ? "true" : "false"));
    try {
        changeUnit(manager, activate ? "enable" : "disable");
        if (activate) answerReplacement(manager, shipped);
    } catch (const PlatformError& error) {
        logLine(LogLevel::error, "System extension request failed; domain=" + error.errorDomain() +
                                     " code=" + std::to_string(error.errorCode()));
        return 1;
    }
    const long result = requestResult(activate, manager);
    logLine(LogLevel::notice, "System extension request finished; result=" + std::to_string(result) +
                                  ". Request completion is not ES readiness");
    if (result == kGuardRequestWillCompleteAfterRestart)
        logLine(LogLevel::notice, "Restart is required to complete this request; its change is not fully applied yet");
    return 0;
}

}  // namespace tessarine
