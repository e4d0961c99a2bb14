/*
 * Reads the automatic ejection switches and the inactivity period from the user defaults and maps
 * a reason to its switch. Stored values are checked on the way in, so callers get a usable period
 * whatever the defaults hold. Nothing is cached: a caller that needs the latest choice asks again.
 */
#include "app/settings/automatic_ejection_settings.h"

#include <cmath>

#include "platform/defaults/user_defaults.h"

namespace tessarine {
namespace {

int64_t storedInactivityMinutes(const UserDefaults& defaults) {
    const std::optional<nlohmann::json> stored = defaults.value(AutomaticEjectionSettings::kInactivityMinutesKey);
    if (!stored || !stored->is_number()) return 15;
    // Integral numbers only, whether stored as integers or as whole floating-point values.
    const double minutes = stored->get<double>();
    // 30.0 passes and goes on to the list below, while 30.5 falls back to 15.
    if (stored->is_number_float() && minutes != std::floor(minutes)) return 15;
    // There is no rounding to the nearest choice: 50 reads as 15, not 60.
    for (const int64_t allowed : {5, 15, 30, 60}) {
        if (minutes == static_cast<double>(allowed)) return allowed;
    }
    return 15;
}

}  // namespace

AutomaticEjectionSettings AutomaticEjectionSettings::current(const UserDefaults& defaults) {
    AutomaticEjectionSettings settings;
    settings.ejectWhenScreenLocked = defaults.boolValue(kOnScreenLockKey).value_or(false);
    settings.ejectBeforeSleep = defaults.boolValue(kBeforeSleepKey).value_or(false);
    settings.ejectWhenSwitchingUsersOrLoggingOut = defaults.boolValue(kOnSessionChangeKey).value_or(false);
    settings.ejectAfterInactivity = defaults.boolValue(kAfterInactivityKey).value_or(false);
    settings.inactivityMinutes = storedInactivityMinutes(defaults);
    return settings;
}

AutomaticEjectionSettings AutomaticEjectionSettings::current() { return current(UserDefaults::standard()); }

bool AutomaticEjectionSettings::governs(AutomaticEjectionReason reason) const noexcept {
    switch (reason) {
        case AutomaticEjectionReason::screenLocked:
            return ejectWhenScreenLocked;
        case AutomaticEjectionReason::sleep:
            return ejectBeforeSleep;
        case AutomaticEjectionReason::sessionSwitch:
            return ejectWhenSwitchingUsersOrLoggingOut;
        case AutomaticEjectionReason::inactivity:
            return ejectAfterInactivity;
    }
    // Reached only by a value outside the four reasons, for which no ejection is allowed.
    return false;
}

}  // namespace tessarine
