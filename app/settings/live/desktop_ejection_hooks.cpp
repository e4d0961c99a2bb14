/*
 * Connects automatic ejection to the running application by forwarding each hook to the settings,
 * the idle time sources, the shared volume manager or the notifications. It keeps no state besides
 * the reference to the idle sources, so every answer is read afresh.
 */
#include "app/settings/live/desktop_ejection_hooks.h"

#include "app/settings/live/idle_time_sources.h"
#include "app/volumes/system/shared_volume_manager.h"
#include "app/volumes/volume_manager.h"

namespace tessarine {

AutomaticEjectionSettings DesktopEjectionHooks::settings() { return AutomaticEjectionSettings::current(); }

QCoro::Task<double> DesktopEjectionHooks::idleSeconds() { return idle_.idleSeconds(); }

bool DesktopEjectionHooks::hasMountedVolumes() { return !sharedVolumeManager().volumes().empty(); }

QCoro::Task<DesktopEjectionHooks::Failures> DesktopEjectionHooks::ejectAll() {
    return sharedVolumeManager().ejectAll(std::nullopt, false);
}

void DesktopEjectionHooks::appendLog(const std::string& line) { sharedVolumeManager().appendLog(line); }

void DesktopEjectionHooks::notifyFailures(AutomaticEjectionReason reason, int64_t count) {
    ImportantNotificationEvent event;
    // The kind marks the event as a failed automatic ejection; reason and count go along
    // unchanged.
    event.kind = ImportantNotificationEvent::Kind::automaticEjectionFailed;
    event.reason = reason;
    event.count = count;
    notifyImportantEvent(event);
}

}  // namespace tessarine
