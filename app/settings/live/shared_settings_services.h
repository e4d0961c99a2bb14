#pragma once

// The application's one automatic ejection controller and one important
// notification centre, bound to the desktop (logind, the screen saver, the
// idle time, the notification server) and to the shared volume manager.
// Made on first use, on the main actor; they live for the rest of the process.

#include "app/settings/automatic_ejection_controller.h"
#include "app/settings/important_notification_center.h"
#include "app/settings/system_events.h"

namespace tessarine {

// The desktop file the notifications name ("<entry>.desktop").
inline constexpr const char* kApplicationDesktopEntry = "tessarine-mount";

// Started at first use: it holds the sleep and shutdown delay from then on.
SystemEvents& sharedSystemEvents();
// Not started: the application starts it when launching has finished.
AutomaticEjectionController& sharedAutomaticEjectionController();
// Receives the important events of the whole process from its first use on.
ImportantNotificationCenter& sharedImportantNotificationCenter();

}  // namespace tessarine
