/*
 * Forwards each hook to its closure and returns what that gives, so the test decides settings,
 * idle time and ejection results. The closures are asked anew on each call, so answers may change
 * during a test.
 */
#pragma once

// ScriptedEjectionHooks: automatic ejection's hooks over the closures of
// EjectionScripts, which a test sets before it makes the controller.

#include <functional>

#include "app/settings/automatic_ejection_hooks.h"

namespace tessarine::testing {

struct EjectionScripts {
    std::function<AutomaticEjectionSettings()> settings;
    // When the closure is a coroutine lambda, its captures live in the closure and not in the
    // task, so the hooks object must outlive the tasks it returned.
    std::function<QCoro::Task<double>()> idleSeconds;
    std::function<bool()> hasMountedVolumes;
    std::function<QCoro::Task<AutomaticEjectionHooks::Failures>()> ejectAll;
    std::function<void(const std::string&)> appendLog;
    std::function<void(AutomaticEjectionReason, int64_t)> notifyFailures;
};

class ScriptedEjectionHooks final : public AutomaticEjectionHooks {
public:
    // Calling a hook whose closure was left empty throws std::bad_function_call.
    explicit ScriptedEjectionHooks(EjectionScripts scripts) : s_(std::move(scripts)) {}

    AutomaticEjectionSettings settings() override { return s_.settings(); }
    QCoro::Task<double> idleSeconds() override { return s_.idleSeconds(); }
    bool hasMountedVolumes() override { return s_.hasMountedVolumes(); }
    QCoro::Task<Failures> ejectAll() override { return s_.ejectAll(); }
    void appendLog(const std::string& line) override { s_.appendLog(line); }
    void notifyFailures(AutomaticEjectionReason reason, int64_t count) override { s_.notifyFailures(reason, count); }

private:
    EjectionScripts s_;
};

}  // namespace tessarine::testing
