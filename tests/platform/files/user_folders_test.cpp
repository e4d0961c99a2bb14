/*
 * Gives HOME and the XDG variables absolute, relative, empty and missing values and compares the
 * folders the lookups answer. One test walks through the fallbacks for the state folder, the other
 * through the variable and default place of each folder. Expected fallbacks come from the password
 * database entry of the effective user, so they hold on whatever account runs the tests.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "platform/files/user_folders.h"
#include "tests/support/scoped_environment.h"

namespace tessarine {
namespace {

std::string databaseHome() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry && entry->pw_dir && entry->pw_dir[0] == '/' ? entry->pw_dir : "";
}

// A relative or missing HOME gives way to the password database, for every
// folder alike: the file-system log's writer and the diagnostic report both
// read the state folder from here.
TEST(UserFoldersTest, FallBackOnTheHomeAsEveryWriterDoes) {
    const std::string database = databaseHome();
    // A home of "/" is skipped too: the rows append "/.local/state" to it, which would expect
    // "//.local/state" where the lookup answers "/.local/state".
    if (database.empty() || database == "/") GTEST_SKIP() << "the password database gives no home of its own";
    struct Row {
        const char* home;
        const char* state;
        std::string expected;
    };
    // Trailing slashes go, however many: "/var/state//" becomes "/var/state". A relative
    // XDG_STATE_HOME counts as unset, so the second row falls back on HOME.
    const Row rows[] = {
        {"/home/someone/", nullptr, "/home/someone/.local/state"},
        {"/home/someone", "relative/state", "/home/someone/.local/state"},
        {"/home/someone", "/var/state//", "/var/state"},
        {"/", nullptr, "/.local/state"},
        {"relative", nullptr, database + "/.local/state"},
        {"", nullptr, database + "/.local/state"},
        {nullptr, nullptr, database + "/.local/state"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.home ? row.home : "(unset)") + " " + (row.state ? row.state : "(unset)"));
        testing::ScopedEnvironment environment;
        environment.set("HOME", row.home);
        environment.set("XDG_STATE_HOME", row.state);
        EXPECT_EQ(userBaseFolder(UserBaseFolder::state), row.expected);
        EXPECT_EQ(userStateDirectory(), row.expected + "/tessarine");
    }
}

TEST(UserFoldersTest, EachFolderHasItsVariableAndItsPlaceInTheHome) {
    testing::ScopedEnvironment environment("HOME", "/home/someone");
    const struct {
        UserBaseFolder folder;
        const char* variable;
        const char* inHome;
    } rows[] = {{UserBaseFolder::config, "XDG_CONFIG_HOME", "/home/someone/.config"},
                {UserBaseFolder::data, "XDG_DATA_HOME", "/home/someone/.local/share"},
                {UserBaseFolder::state, "XDG_STATE_HOME", "/home/someone/.local/state"},
                {UserBaseFolder::cache, "XDG_CACHE_HOME", "/home/someone/.cache"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.variable);
        // Removed first, since a value inherited from whoever runs the tests would win over the
        // place in the home.
        environment.set(row.variable, nullptr);
        EXPECT_EQ(userBaseFolder(row.folder), row.inHome);
        environment.set(row.variable, "/elsewhere/");
        EXPECT_EQ(userBaseFolder(row.folder), "/elsewhere");
    }
    // The runtime folder has no place in the home to fall back on: a relative value gives an empty
    // string.
    environment.set("XDG_RUNTIME_DIR", "relative");
    EXPECT_EQ(userRuntimeFolder(), "");
    environment.set("XDG_RUNTIME_DIR", "/run/user/7//");
    EXPECT_EQ(userRuntimeFolder(), "/run/user/7");
}

}  // namespace
}  // namespace tessarine
