#pragma once

#include "app/settings/automatic_ejection_hooks.h"

namespace tessarine {

class VolumeManager;

// Automatic ejection over `manager`, which outlives the hooks, and the
// user's settings, without an idle time (never idle) and without
// notifications.
class VolumeManagerEjectionHooks final : public AutomaticEjectionHooks {
public:
    explicit VolumeManagerEjectionHooks(VolumeManager& manager) : manager_(manager) {}

    AutomaticEjectionSettings settings() override;
    QCoro::Task<double> idleSeconds() override;
    bool hasMountedVolumes() override;
    QCoro::Task<Failures> ejectAll() override;
    void appendLog(const std::string& line) override;
    void notifyFailures(AutomaticEjectionReason reason, int64_t count) override;

private:
    VolumeManager& manager_;
};

}  // namespace tessarine
