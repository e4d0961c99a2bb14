#pragma once

#include <string>
#include <string_view>

#include "app/volumes/volume_types.h"

namespace tessarine {

// The reason's name in activity-log lines ("Mac sleep" stays as logs have it).
std::string_view automaticEjectionLogName(AutomaticEjectionReason reason);

// The reason as notifications phrase it: "the screen was locked".
std::string automaticEjectionNotificationPhrase(AutomaticEjectionReason reason);

// What the user is shown for the event.
ImportantNotificationMessage importantNotificationMessage(const ImportantNotificationEvent& event);

}  // namespace tessarine
