// The desktop entry and the storage file types, checked by the desktop's
// own tools.

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/shell_command.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

// Checks the desktop entry and the MIME definitions as they lie in the source tree, with no
// install step before. The entry goes through desktop-file-validate and is then read two ways: as
// raw text for whole lines, and through GLib's key file parser for its action groups. The MIME
// definitions are compiled into a database in a temporary folder, and the globs generated there
// are read back. A test that needs a desktop tool skips when the tool is not in /usr/bin.
const std::string kDesktopEntry = std::string(TESSARINE_SOURCE_DIR) + "/data/tessarine-mount.desktop";
const std::string kMimeTypes = std::string(TESSARINE_SOURCE_DIR) + "/data/tessarine-mount.xml";

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// search in the caller.
std::string fileText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(DesktopEntryTest, ValidatesAndOpensStoragesAndURLs) {
    if (!std::filesystem::exists("/usr/bin/desktop-file-validate")) GTEST_SKIP() << "desktop-file-validate missing";
    int status = -1;
    const std::string validated = testing::run("desktop-file-validate '" + kDesktopEntry + "'", &status);
    EXPECT_EQ(status, 0) << validated;
    EXPECT_EQ(validated.find("error"), std::string::npos) << validated;
    const std::string entry = fileText(kDesktopEntry);
    // The newline at the end of each text pins the end of the line: an argument after %U or a
    // further type after the last semicolon makes the search fail.
    for (const char* line :
         {"Exec=tessarine-mount %U\n",
          "MimeType=application/x-tessarine-tvc;application/x-tessarine-tva;x-scheme-handler/tessarinemount;\n"})
        EXPECT_NE(entry.find(line), std::string::npos) << line;
}

// The launcher's actions get no file: only the two that need none. The
// storage actions are the file manager's, on a selected storage.
TEST(DesktopEntryTest, TheLauncherOffersOpenStorageAndTheStorageLibraryOnly) {
    GKeyFile* keys = g_key_file_new();
    GError* error = nullptr;
    ASSERT_TRUE(g_key_file_load_from_file(keys, kDesktopEntry.c_str(), G_KEY_FILE_NONE, &error))
        << (error ? error->message : "");
    // GLib answers a newly allocated string, or null for a missing key. Null becomes an empty
    // string, which equals none of the expected names and commands.
    auto text = [keys](const std::string& group, const char* key) {
        gchar* value = g_key_file_get_string(keys, group.c_str(), key, nullptr);
        std::string copy = value ? value : "";
        g_free(value);
        return copy;
    };
    // A missing Actions key gives null: the loop then does not run, g_strfreev accepts the null,
    // and the comparison fails on an empty list. The order of the actions counts too.
    gchar** listed = g_key_file_get_string_list(keys, "Desktop Entry", "Actions", nullptr, nullptr);
    std::vector<std::string> actions;
    for (gchar** action = listed; action && *action; ++action) actions.emplace_back(*action);
    g_strfreev(listed);
    EXPECT_EQ(actions, (std::vector<std::string>{"OpenStorage", "StorageLibrary"}));
    const struct {
        const char* id;
        const char* name;
        const char* exec;
    } expected[] = {{"OpenStorage", "Open Storage…", "tessarine-mount --open-storage"},
                    {"StorageLibrary", "Storage Library…", "tessarine-mount --storage-library"}};
    for (const auto& action : expected) {
        SCOPED_TRACE(action.id);
        EXPECT_EQ(text(std::string("Desktop Action ") + action.id, "Name"), action.name);
        EXPECT_EQ(text(std::string("Desktop Action ") + action.id, "Exec"), action.exec);
    }
    // No other action group is left behind.
    gsize count = 0;
    gchar** groups = g_key_file_get_groups(keys, &count);
    g_strfreev(groups);
    // Three groups are the main one and one for each of the two actions. A group for an action
    // that Actions does not list would make four.
    EXPECT_EQ(count, 3u);
    g_key_file_free(keys);
}

TEST(DesktopEntryTest, StorageGlobsMatchInAnyCase) {
    if (!std::filesystem::exists("/usr/bin/update-mime-database")) GTEST_SKIP() << "update-mime-database missing";
    testing::TemporaryFolder folder;
    // update-mime-database reads its sources from the packages folder below the folder it is
    // given, and writes globs2 beside that folder.
    std::filesystem::create_directories(folder.file("packages"));
    std::filesystem::copy_file(kMimeTypes, folder.file("packages/tessarine-mount.xml"));
    testing::mustRun("update-mime-database '" + folder.path() + "'");
    const std::string globs = fileText(folder.file("globs2"));
    // weight:type:glob, with ":cs" only for a case-sensitive glob.
    EXPECT_NE(globs.find("50:application/x-tessarine-tvc:*.tvc\n"), std::string::npos) << globs;
    EXPECT_NE(globs.find("50:application/x-tessarine-tva:*.tva\n"), std::string::npos) << globs;
}

}  // namespace
}  // namespace tessarine
