// The settings of automatic ejection, read from a real defaults file.

#include <gtest/gtest.h>

#include "app/settings/automatic_ejection_settings.h"
#include "platform/defaults/user_defaults.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

// Stores values in a defaults file inside a temporary folder and checks what
// AutomaticEjectionSettings::current makes of them. Values of the wrong type or outside the
// permitted choices fall back to a default instead of failing: switches to off, minutes to 15.
TEST(AutomaticEjectionSettingsTest, MissingKeysReadAsEverythingOff) {
    testing::TemporaryFolder folder;
    EXPECT_EQ(AutomaticEjectionSettings::current(UserDefaults(folder.file("defaults.json"))),
              AutomaticEjectionSettings{});
}

TEST(AutomaticEjectionSettingsTest, SwitchesReadOnlyBooleans) {
    testing::TemporaryFolder folder;
    UserDefaults defaults(folder.file("defaults.json"));
    defaults.set(AutomaticEjectionSettings::kOnScreenLockKey, true);
    // The text "true" and the number 1 are not JSON booleans, so these two switches read as off.
    defaults.set(AutomaticEjectionSettings::kBeforeSleepKey, "true");
    defaults.set(AutomaticEjectionSettings::kOnSessionChangeKey, 1);
    defaults.set(AutomaticEjectionSettings::kAfterInactivityKey, true);
    const AutomaticEjectionSettings settings = AutomaticEjectionSettings::current(defaults);
    EXPECT_TRUE(settings.ejectWhenScreenLocked);
    EXPECT_FALSE(settings.ejectBeforeSleep);
    EXPECT_FALSE(settings.ejectWhenSwitchingUsersOrLoggingOut);
    EXPECT_TRUE(settings.ejectAfterInactivity);
    // Each reason is governed by its own switch, so the answers repeat the pattern of the four
    // fields above.
    EXPECT_TRUE(settings.governs(AutomaticEjectionReason::screenLocked));
    EXPECT_FALSE(settings.governs(AutomaticEjectionReason::sleep));
    EXPECT_FALSE(settings.governs(AutomaticEjectionReason::sessionSwitch));
    EXPECT_TRUE(settings.governs(AutomaticEjectionReason::inactivity));
}

TEST(AutomaticEjectionSettingsTest, MinutesAreFiveFifteenThirtyOrSixty) {
    // A whole number stored as floating point (30.0) is accepted, while 15.5 and 10 are not. The
    // last row is the largest unsigned 64-bit value, which does not fit int64_t and must not wrap
    // into a negative number.
    const std::vector<std::pair<nlohmann::json, int64_t>> rows = {
        {5, 5},   {15, 15},   {30, 30},   {60, 60},   {30.0, 30},    {10, 15},  {0, 15},
        {-1, 15}, {15.5, 15}, {"15", 15}, {true, 15}, {nullptr, 15}, {60u, 60}, {18446744073709551615u, 15},
    };
    testing::TemporaryFolder folder;
    UserDefaults defaults(folder.file("defaults.json"));
    for (const auto& [stored, minutes] : rows) {
        SCOPED_TRACE(stored.dump());
        // Each row overwrites the same key, so no row depends on the one before.
        defaults.set(AutomaticEjectionSettings::kInactivityMinutesKey, stored);
        EXPECT_EQ(AutomaticEjectionSettings::current(defaults).inactivityMinutes, minutes);
    }
}

}  // namespace
}  // namespace tessarine
