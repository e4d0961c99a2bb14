#pragma once

#include <QCoro/QCoroTask>

#include <string>

#include "base/values/uuid.h"

namespace tessarine {

class VolumeManager;

// The manager's native checkpoint of a stage; nothing when its route has none.
QCoro::Task<void> reportNativeCheckpoint(VolumeManager& manager, std::string stage, Uuid requestID);

}  // namespace tessarine
