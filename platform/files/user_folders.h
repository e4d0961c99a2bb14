#pragma once

#include <string>

namespace tessarine {

// The user's folders as the XDG base directories place them. Every
// reader of a file below them takes them from here, as its writer does, so
// that both find the same file whatever HOME and the password database say.

// HOME when it is an absolute path, else the effective user's home in the
// password database when that is; empty when neither is.
std::string userHomeDirectory();

enum class UserBaseFolder { config, data, state, cache };

// XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME or XDG_CACHE_HOME when it is
// an absolute path (XDG ignores relative values), else
// ".config", ".local/share", ".local/state" or ".cache" in the home; without
// trailing slashes ("/" stays "/"). Empty when there is neither.
std::string userBaseFolder(UserBaseFolder folder);

// XDG_RUNTIME_DIR without trailing slashes when it is an absolute path; empty
// otherwise.
std::string userRuntimeFolder();

// This user's lasting state: "${XDG_STATE_HOME:-$HOME/.local/state}/tessarine";
// empty when there is no home.
std::string userStateDirectory();

// This user's application data: "${XDG_DATA_HOME:-$HOME/.local/share}";
// empty when there is no home.
std::string userDataDirectory();

}  // namespace tessarine
