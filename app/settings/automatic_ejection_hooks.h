#pragma once

#include <QCoro/QCoroTask>

#include <cstdint>
#include <string>
#include <vector>

#include "app/settings/automatic_ejection_settings.h"
#include "app/volumes/volume_types.h"

namespace tessarine {

// What automatic ejection reaches: the user's settings, the desktop's idle
// time, the volume manager and the notifications. Main actor only.
class AutomaticEjectionHooks {
public:
    using Failures = std::vector<VolumeEjectFailure>;

    virtual ~AutomaticEjectionHooks() = default;

    virtual AutomaticEjectionSettings settings() = 0;
    // Seconds since the last user input.
    virtual QCoro::Task<double> idleSeconds() = 0;
    virtual bool hasMountedVolumes() = 0;
    // Ejects every mounted storage without force; answers those that stayed.
    virtual QCoro::Task<Failures> ejectAll() = 0;
    virtual void appendLog(const std::string& line) = 0;
    // Reports, without waiting for delivery, that storages stayed mounted.
    virtual void notifyFailures(AutomaticEjectionReason reason, int64_t count) = 0;
};

}  // namespace tessarine
