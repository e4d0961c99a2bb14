#pragma once

#include <optional>

#include "guard/events/guard_event_message.h"
#include "guard/runtime/operation_grants.h"

namespace tessarine {

// An unlink or rename in the form the permits of managed operations read;
// none for any other message.
std::optional<StorageGuardOperationEvent> storageGuardOperationEvent(const GuardEventMessage& message);

}  // namespace tessarine
