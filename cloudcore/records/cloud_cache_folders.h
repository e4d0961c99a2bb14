#pragma once

// The folders of the cloud layer's local files, below
// "${XDG_CACHE_HOME:-$HOME/.cache}/com.ombrix.tessarinemount".

#include <string>
#include <string_view>

#include "platform/files/unique_fd.h"

namespace tessarine {

inline constexpr std::string_view kCloudProxyFolderName = "CloudDiskProxies";
inline constexpr std::string_view kCloudBootstrapFolderName = "CloudBootstrapCache-v1";

// "<caches>/com.ombrix.tessarinemount/<name>", its path lexically normal;
// empty when the user has no caches folder.
std::string cloudCacheFolderPath(std::string_view name);

// Opens that folder. The application's folder and, unless `checkLastLevel`
// is false, the named one too are opened without following links and must
// be the caller's own with no group or other bits; with `create` missing
// levels are made 0700 (the caches folder itself when missing, too) and
// existing ones of the caller's are set to 0700. Answers 0 and sets `fd` and
// `path`, or an error number (EPERM for a refused level).
int openCloudCacheFolder(std::string_view name, bool create, bool checkLastLevel, UniqueFd& fd, std::string& path);

}  // namespace tessarine
