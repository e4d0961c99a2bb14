/*
 * Reads the configured sync folders and tests whether a path lies in one. The list is rebuilt from
 * the defaults on each call, so a changed setting counts at the next test.
 */
#include "app/settings/cloud_sync_folders.h"

#include "app/runtime/mount_texts.h"
#include "platform/defaults/user_defaults.h"
#include "platform/files/user_folders.h"

namespace tessarine {

std::vector<std::string> cloudSyncFolders(const UserDefaults& defaults) {
    std::vector<std::string> folders;
    const std::optional<nlohmann::json> stored = defaults.value(kCloudSyncFoldersKey);
    if (!stored || !stored->is_array()) return folders;
    const std::string home = userHomeDirectory();
    for (const nlohmann::json& entry : *stored) {
        if (!entry.is_string()) continue;
        std::string path = entry.get<std::string>();
        if (path == "~" || path.starts_with("~/")) {
            if (home.empty()) continue;
            // Drops only the tilde: with home "/home/u", "~/Sync" becomes "/home/u/Sync" and "~"
            // the home itself.
            path = home + path.substr(1);
        }
        // Also drops forms such as "~other/x", which are not expanded above.
        if (!path.starts_with('/')) continue;
        folders.push_back(normalizePath(path));
    }
    return folders;
}

bool isInCloudSyncFolder(const std::string& path, const UserDefaults& defaults) {
    for (const std::string& folder : cloudSyncFolders(defaults))
        if (relativePath(path, folder)) return true;
    return false;
}

}  // namespace tessarine
