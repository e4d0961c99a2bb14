#pragma once

#include <cstdint>

#include "app/volumes/volume_types.h"

namespace tessarine {

class UserDefaults;

// The user's switches for automatic ejection; all off until turned on.
struct AutomaticEjectionSettings {
    static constexpr const char* kOnScreenLockKey = "AutomaticEjectionOnScreenLock";
    static constexpr const char* kBeforeSleepKey = "AutomaticEjectionBeforeSleep";
    static constexpr const char* kOnSessionChangeKey = "AutomaticEjectionOnSessionChange";
    static constexpr const char* kAfterInactivityKey = "AutomaticEjectionAfterInactivity";
    static constexpr const char* kInactivityMinutesKey = "AutomaticEjectionInactivityMinutes";

    bool ejectWhenScreenLocked = false;
    bool ejectBeforeSleep = false;
    bool ejectWhenSwitchingUsersOrLoggingOut = false;
    bool ejectAfterInactivity = false;
    int64_t inactivityMinutes = 15;  // 5, 15, 30 or 60

    // Read afresh at each call: a missing or mistyped switch is off, and
    // minutes other than an integral 5, 15, 30 or 60 read as 15.
    static AutomaticEjectionSettings current(const UserDefaults& defaults);
    static AutomaticEjectionSettings current();

    // The switch that governs the reason.
    bool governs(AutomaticEjectionReason reason) const noexcept;

    friend bool operator==(const AutomaticEjectionSettings&, const AutomaticEjectionSettings&) = default;
};

}  // namespace tessarine
