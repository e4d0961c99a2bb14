// The cloud-sync folder setting, read from a real defaults file.

#include <gtest/gtest.h>

#include "app/settings/cloud_sync_folders.h"
#include "platform/defaults/user_defaults.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

// Writes the folder list to a temporary defaults file, then checks how cloudSyncFolders filters
// and normalises it and how isInCloudSyncFolder compares a path with the result. A setting of the
// wrong type counts as no folders.
TEST(CloudSyncFoldersTest, NoneUnlessConfigured) {
    testing::TemporaryFolder folder;
    UserDefaults defaults(folder.file("defaults.json"));
    EXPECT_TRUE(cloudSyncFolders(defaults).empty());
    EXPECT_FALSE(isInCloudSyncFolder("/home/u/Dropbox/a.tvc", defaults));
    defaults.set(kCloudSyncFoldersKey, "/home/u/Dropbox");  // not an array
    EXPECT_TRUE(cloudSyncFolders(defaults).empty());
}

TEST(CloudSyncFoldersTest, KeepsAbsoluteAndHomePathsNormalised) {
    testing::TemporaryFolder folder;
    // Fixes the folder that "~/" expands to, so the result does not depend on the account that
    // runs the test.
    testing::ScopedEnvironment home("HOME", "/home/someone");
    UserDefaults defaults(folder.file("defaults.json"));
    defaults.set(kCloudSyncFoldersKey,
                 nlohmann::json::array({"/srv//sync/./Drive/", "~/Nextcloud", "relative/x", 7, "", "~other/x"}));
    // Normalising removes the doubled slash, the dot and the trailing slash. The relative path,
    // the number and "~other/x" are dropped without affecting the valid entries.
    EXPECT_EQ(cloudSyncFolders(defaults), (std::vector<std::string>{"/srv/sync/Drive", "/home/someone/Nextcloud"}));
}

TEST(CloudSyncFoldersTest, InsideMeansTheFolderOrBelowIt) {
    // Paths are resolved before they are compared, so ".." can lead out of the folder or into it.
    // Nextcloud2 begins with the same characters but is another folder: the match has to end at a
    // path separator.
    const std::vector<std::pair<std::string, bool>> rows = {
        {"/home/someone/Nextcloud/a.tvc", true},
        {"/home/someone/Nextcloud", true},
        {"/home/someone/Nextcloud/deep/er/b.TVA", true},
        {"/home/someone/Nextcloud/../Documents/a.tvc", false},
        {"/home/someone/Nextcloud2/a.tvc", false},
        {"/home/someone/Documents/../Nextcloud/a.tvc", true},
        {"/srv/a.tvc", false},
    };
    testing::TemporaryFolder folder;
    testing::ScopedEnvironment home("HOME", "/home/someone");
    UserDefaults defaults(folder.file("defaults.json"));
    defaults.set(kCloudSyncFoldersKey, nlohmann::json::array({"~/Nextcloud"}));
    for (const auto& [path, inside] : rows) {
        SCOPED_TRACE(path);
        EXPECT_EQ(isInCloudSyncFolder(path, defaults), inside);
    }
}

}  // namespace
}  // namespace tessarine
