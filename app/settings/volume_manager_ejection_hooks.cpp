/*
 * Forwards the mounted check, ejection and log lines to the volume manager, and asks for the
 * settings anew at each call, so no copy is kept here.
 */
#include "app/settings/volume_manager_ejection_hooks.h"

#include "app/volumes/volume_manager.h"

namespace tessarine {

AutomaticEjectionSettings VolumeManagerEjectionHooks::settings() { return AutomaticEjectionSettings::current(); }

QCoro::Task<double> VolumeManagerEjectionHooks::idleSeconds() { co_return 0.0; }

bool VolumeManagerEjectionHooks::hasMountedVolumes() { return !manager_.volumes().empty(); }

// Hands over the manager's own task instead of awaiting it.
QCoro::Task<VolumeManagerEjectionHooks::Failures> VolumeManagerEjectionHooks::ejectAll() {
    return manager_.ejectAll(std::nullopt, false);
}

void VolumeManagerEjectionHooks::appendLog(const std::string& line) { manager_.appendLog(line); }

void VolumeManagerEjectionHooks::notifyFailures(AutomaticEjectionReason, int64_t) {}

}  // namespace tessarine
