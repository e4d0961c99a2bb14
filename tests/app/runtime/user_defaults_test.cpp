/*
 * Checks a settings store kept in one JSON file: where the file lies, who may read it, and what
 * happens when it is damaged, rewritten or removed from outside. Two UserDefaults objects on the
 * same path stand for separate users of the file, and a change made through one has to show
 * through the other.
 */
#include "platform/defaults/user_defaults.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/scoped_environment.h"

namespace tessarine {
namespace {

using testing::ScopedEnvironment;

TEST(UserDefaultsStore, StandardPathFollowsTheBaseDirectories) {
    {
        ScopedEnvironment config("XDG_CONFIG_HOME", "/tmp/config-home");
        EXPECT_EQ(UserDefaults::standardPath(), "/tmp/config-home/tessarine/defaults.json");
    }
    // Stays set to the end of the test, because both fallbacks below are built from HOME.
    ScopedEnvironment home("HOME", "/home/someone");
    {
        // The XDG rules accept absolute paths only, so a relative one is passed over in favour of
        // .config.
        ScopedEnvironment relative("XDG_CONFIG_HOME", "relative/dir");
        EXPECT_EQ(UserDefaults::standardPath(), "/home/someone/.config/tessarine/defaults.json");
    }
    ScopedEnvironment none("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(UserDefaults::standardPath(), "/home/someone/.config/tessarine/defaults.json");
}

TEST(UserDefaultsStore, ValuesSurviveAndTheFileIsPrivate) {
    auto dir = std::filesystem::temp_directory_path() / ("user_defaults." + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    // Neither directory exists yet, so the first set has to create them, and the read before it
    // finds nothing.
    UserDefaults defaults(dir / "tessarine" / "defaults.json");
    EXPECT_FALSE(defaults.value("AllowSMBStorageWrites"));
    defaults.set(UserDefaults::kAllowSMBStorageWrites, true);
    defaults.set(UserDefaults::kFSKitRegistrationFingerprint, "abc");
    UserDefaults again(defaults.path());
    EXPECT_EQ(again.boolValue(UserDefaults::kAllowSMBStorageWrites), true);
    EXPECT_EQ(again.stringValue(UserDefaults::kFSKitRegistrationFingerprint), "abc");
    EXPECT_FALSE(again.boolValue(UserDefaults::kFSKitRegistrationFingerprint));
    struct stat info {};
    ASSERT_EQ(stat(defaults.path().c_str(), &info), 0);
    // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    again.remove(UserDefaults::kAllowSMBStorageWrites);
    EXPECT_FALSE(defaults.value(UserDefaults::kAllowSMBStorageWrites));
    // Only the file itself is left in its directory: no temporary remains.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(defaults.path().parent_path()), {}), 1);

    // A damaged file reads as empty and is replaced by the next change.
    std::ofstream(defaults.path()) << "{not json";
    EXPECT_FALSE(defaults.value(UserDefaults::kFSKitRegistrationFingerprint));
    defaults.set("RevealAfterMount", false);
    EXPECT_EQ(defaults.boolValue("RevealAfterMount"), false);

    // Another writer's change is read, whether it replaces the file or writes into it.
    std::ofstream(defaults.path()) << R"({"MountRoot":"/srv/volumes"})";
    EXPECT_EQ(defaults.stringValue("MountRoot"), "/srv/volumes");
    EXPECT_FALSE(defaults.boolValue("RevealAfterMount"));
    // Read through the other object, which last used the file before these rewrites; an answer
    // from memory would be out of date.
    std::ofstream(defaults.path()) << R"({"MountRoot":"/srv"})";
    EXPECT_EQ(again.stringValue("MountRoot"), "/srv");
    // A file that has vanished reads as a store without settings, not as an error.
    std::filesystem::remove(defaults.path());
    EXPECT_FALSE(defaults.value("MountRoot"));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessarine
