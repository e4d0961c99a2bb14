#pragma once

// "--activate-storage-guard-prototype" and "--deactivate-storage-guard-prototype":
// one request to enable and start (or stop and disable) the protection
// service's systemd unit, each step logged, ending with the request's outcome.
// Completion says nothing about the service's readiness; the log says so.

#include <functional>
#include <string>

#include "app/protection/guard_service_manager.h"
#include "guard/protocol/guard_version.h"

namespace tessarine {

inline constexpr const char* kGuardBundleIdentifier = "com.ombrix.tessarinemount.guard";
inline constexpr const char* kGuardPrototypeCategory = "guard-prototype-install";
inline constexpr const char* kGuardRequestQueueLabel = "com.ombrix.tessarinemount.guard.request";

// One copy of the service: who it is and its versions.
struct GuardExtensionProperties {
    std::string bundleIdentifier = kGuardBundleIdentifier;
    StorageGuardVersion version;
};

enum class GuardReplacementAction { cancel, replace };

// Replace only the service's own copy, by a strictly higher build whose
// marketing version is not lower; any version that does not parse cancels.
GuardReplacementAction guardPrototypeReplacement(const GuardExtensionProperties& existing,
                                                 const GuardExtensionProperties& candidate);

// The request's raw results: done, or done once the service restarts.
inline constexpr long kGuardRequestCompleted = 0;
inline constexpr long kGuardRequestWillCompleteAfterRestart = 1;

// Runs the request to its end on the calling thread (the mode's serial
// queue): "systemctl enable --now" (activate) or "systemctl disable --now",
// first without asking for a password and, when systemctl needs interactive
// authentication, again letting it ask. After an activation, an installed
// service of another version than `shipped` raises the replacement question;
// "replace" restarts the unit. A service still running a replaced binary
// leaves the request to complete after a restart. Returns the exit status:
// 0 finished, 1 failed.
int runGuardPrototypeRequest(bool activate, const ServiceManager& manager, const StorageGuardVersion& shipped);

}  // namespace tessarine
