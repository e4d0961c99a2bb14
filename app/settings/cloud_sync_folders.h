#pragma once

#include <string>
#include <vector>

namespace tessarine {

class UserDefaults;

// The folders a desktop sync client mirrors to a cloud ("CloudSyncFolders":
// an array of paths, "~/" meaning the home folder; empty by default). A
// storage file inside one is not a local storage file: it may change under
// the application.
inline constexpr const char* kCloudSyncFoldersKey = "CloudSyncFolders";

// The configured folders, normalised; entries that are not absolute paths
// (or "~/…" without a home) are left out.
std::vector<std::string> cloudSyncFolders(const UserDefaults& defaults);
// Whether the normalised `path` is one of those folders or lies below one.
bool isInCloudSyncFolder(const std::string& path, const UserDefaults& defaults);

}  // namespace tessarine
