#pragma once

#include "app/settings/automatic_ejection_hooks.h"

namespace tessarine {

class IdleTimeSources;

// Automatic ejection on the desktop: the user's settings, the idle time of
// `idle` (which outlives the hooks), the shared volume manager, found at
// each call, and the important notifications.
class DesktopEjectionHooks final : public AutomaticEjectionHooks {
public:
    explicit DesktopEjectionHooks(IdleTimeSources& idle) : idle_(idle) {}

    AutomaticEjectionSettings settings() override;
    QCoro::Task<double> idleSeconds() override;
    bool hasMountedVolumes() override;
    QCoro::Task<Failures> ejectAll() override;
    void appendLog(const std::string& line) override;
    void notifyFailures(AutomaticEjectionReason reason, int64_t count) override;

private:
    IdleTimeSources& idle_;
};

}  // namespace tessarine
