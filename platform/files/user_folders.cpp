/*
 * Finds the user's folders from environment variables, falling back to fixed places below the
 * home. The state and data folders build on the base folder lookup, which asks for the home only
 * when its variable gives nothing. An empty string means not found throughout, so each step tests
 * for it before appending.
 */
#include "platform/files/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/files/path_names.h"

namespace tessarine {
namespace {

std::string absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    return value && value[0] == '/' ? withoutTrailingSlashes(value) : std::string();
}

}  // namespace

std::string userHomeDirectory() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
    // The strings of `entry` lie in this buffer, so the path is copied into the result before the
    // buffer goes.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

std::string userBaseFolder(UserBaseFolder folder) {
    struct Place {
        const char* variable;
        const char* inHome;
    };
    // The enum's value is the index, so rows must keep its order: config, data, state, cache.
    static constexpr Place kPlaces[] = {{"XDG_CONFIG_HOME", "/.config"},
                                        {"XDG_DATA_HOME", "/.local/share"},
                                        {"XDG_STATE_HOME", "/.local/state"},
                                        {"XDG_CACHE_HOME", "/.cache"}};
    const Place& place = kPlaces[static_cast<int>(folder)];
    if (std::string set = absoluteVariable(place.variable); !set.empty()) return set;
    const std::string home = userHomeDirectory();
    if (home.empty()) return {};
    const std::string base = withoutTrailingSlashes(home);
    // A home of "/" is dropped here, giving "/.config" and not "//.config".
    return (base == "/" ? "" : base) + place.inHome;
}

std::string userRuntimeFolder() { return absoluteVariable("XDG_RUNTIME_DIR"); }

std::string userStateDirectory() {
    const std::string base = userBaseFolder(UserBaseFolder::state);
    if (base.empty()) return {};
    return (base == "/" ? "" : base) + "/tessarine";
}

std::string userDataDirectory() {
    const std::string base = userBaseFolder(UserBaseFolder::data);
    return base == "/" ? "" : base;
}

}  // namespace tessarine
