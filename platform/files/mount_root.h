#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine {

// Where this user's storages are mounted: TESSARINE_MOUNT_ROOT (a relative
// one against the working folder, as the user typed it), else the
// "MountRoot" setting (`setting`, read by the caller; relative ones are
// ignored), else /media/<user> when running as root (<user> is SUDO_USER
// under sudo, else the effective user's name), else ~/Tessarine. The answer
// has no trailing slash.
std::string mountRoot(const std::optional<std::string>& setting);

// The roots the protection service accepts for mounts owned by `uid`:
// /media/<name> and <home>/Tessarine from the password database. Empty for an
// unknown uid; none when the lookup itself failed (descriptors or memory
// exhausted, database unreachable), so that a caller never takes a passing
// failure for a user without roots.
std::optional<std::vector<std::string>> mountRootsOfUser(uid_t uid);

// The home folder of `uid` in the password database, when it names an
// absolute path; none for an unknown user or a failed lookup.
std::optional<std::string> homeOfUser(uid_t uid);

// Whether `path` lies strictly below folder `root` (compared as bytes, with
// trailing slashes of `root` ignored).
bool liesBelow(std::string_view path, std::string_view root);

}  // namespace tessarine
